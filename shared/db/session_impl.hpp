// Inside a session: identity map, pending and deleted records, the connection and its transaction.
// Shared by the session, the relationship fields and the flush planner; not for users of the layer.
#pragma once

#include <functional>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "shared/db/engine.hpp"
#include "shared/db/schema.hpp"

namespace shared::db::detail {

// Wire text of a record's primary key ("" while unset).
std::string pk_text(const Base& record);

class SessionImpl {
 public:
  explicit SessionImpl(Engine& engine) : engine_(&engine) {}
  ~SessionImpl();

  // The session's connection, with its transaction begun.
  PgConnection& connection();
  // Runs a statement; a failure rolls the transaction back, resets the session and is rethrown.
  PgResult run(const std::string& sql, const Params& params);
  // Runs `sql` once per page of `rows` rows (`per_page` at most): `build` adds the parameters of rows
  // [begin, end), `take` reads that page's result. While the server works on one page, the next is
  // built and the previous one's result taken, so the two sides work at the same time. Failures as
  // in `run`.
  void run_pages(const std::string& sql, std::size_t rows, std::size_t per_page,
                 const std::function<void(Params&, std::size_t, std::size_t)>& build,
                 const std::function<void(const PgResult&, std::size_t, std::size_t)>& take);

  void add(const std::shared_ptr<Base>& record);
  void remove(const std::shared_ptr<Base>& record);
  std::shared_ptr<Base> identity_lookup(const Table& table, const std::string& key) const;
  std::shared_ptr<Base> get(const Table& table, const std::string& key);
  // Rows of `table` (all columns, in order) matching `where` ("" for all), merged into the identity map.
  std::vector<std::shared_ptr<Base>> select(const Table& table, const std::string& where, const Params& params,
                                            const std::string& tail = {});
  std::vector<std::shared_ptr<Base>> load_children(const Relationship& collection, Base& parent);
  void refresh(Base& record);

  void flush();
  void commit();
  void rollback();
  void close();

  bool in_transaction() const { return conn_.has_value(); }
  bool contains(const Base& record) const { return record._state().session == this; }
  std::size_t new_count() const { return pending_.size(); }
  std::size_t deleted_count() const { return deleted_.size(); }

 private:
  struct KeyHash {
    std::size_t operator()(const std::pair<const Table*, std::string>& k) const noexcept {
      return std::hash<std::string>{}(k.second) ^ std::hash<const void*>{}(k.first);
    }
  };
  using Key = std::pair<const Table*, std::string>;

  std::shared_ptr<Base> adopt_row(const Table& table, const PgResult& rows, int row);
  void end_transaction();
  // After a rollback: rows inserted in it are gone, so their records become new again; the rest
  // leave the session.
  void reset_after_rollback();
  void detach(Base& record, Status status);

  // The flush planner (flush.cpp).
  void cascade_saves();
  void collect_orphans();
  void cascade_deletes();
  void fill_client_defaults();
  void sync_foreign_keys();
  void refuse_unset_values() const;
  void write_changes();
  void insert_rows(const Table& table, const std::vector<Base*>& rows);
  void insert_group(const Table& table, const std::vector<bool>& omitted, const std::vector<Base*>& rows);
  void update_rows(const Table& table, const std::vector<int>& changed, const std::vector<Base*>& rows);
  void delete_rows(const Table& table, const std::vector<Base*>& rows);
  void take_snapshot(Base& record);

  Engine* engine_;
  std::optional<PooledConnection> conn_;
  std::unordered_map<Key, std::shared_ptr<Base>, KeyHash> identity_;
  std::vector<std::shared_ptr<Base>> pending_;
  std::vector<std::shared_ptr<Base>> deleted_;
  std::vector<std::shared_ptr<Base>> inserted_in_transaction_;
};

}  // namespace shared::db::detail
