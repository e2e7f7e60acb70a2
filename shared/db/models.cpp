#include "shared/db/schema.hpp"

namespace shared::db {

const std::vector<const Table*>& Base::metadata() {
  static const std::vector<const Table*> tables{};
  return tables;
}

}  // namespace shared::db
