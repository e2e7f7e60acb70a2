/*
 * Builds the run-time EnumInfo that enum_info caches per enumeration from its compile-time name
 * and labels.
 */
#include "shared/db/enumeration.hpp"

#include "shared/text.hpp"

namespace shared::db::detail {

EnumInfo make_enum_info(std::string_view name, const std::string_view* labels, std::size_t count) {
  EnumInfo info;
  info.name = std::string(name);
  // ProjectSource gives type projectsource.
  info.type_name = text::ascii_lower(name);
  for (std::size_t i = 0; i < count; ++i) info.labels.emplace_back(labels[i]);
  return info;
}

}  // namespace shared::db::detail
