// Sessions: one unit of work over the platform database.
//
//   shared::db::get_db([](shared::db::Session& db) {
//     auto project = std::make_shared<Project>();
//     project->title = "Landing page";
//     db.add(project);
//     db.commit();                                   // INSERT ... RETURNING; the row is stored
//     auto open = db.query<Project>().filter_by("bid_status", BidStatus::discovered).all();
//   });                                              // closed on every way out; uncommitted work is lost
//
// A session opens a transaction with its first statement and holds it until commit or rollback.
// Nothing reaches the database before an explicit `flush` or `commit` (no autoflush): a query does
// not see records added but not flushed. The identity map returns the same object for the same row.
// At flush the client defaults are filled in, foreign keys follow the relationship fields, changed
// columns (only those) are updated with `updated_at` = now() where the table has it and the update
// does not set it, deletes cascade along owning collections and null the foreign keys of plain
// collections, updates and then inserts go out as multi-row statements, table by table in dependency
// order. A new record that leaves a not-null column without a default unset is refused at flush
// (DatabaseError, SQLSTATE 23502, naming table and column) before anything is sent. A database error
// at flush or commit rolls the transaction back, detaches the session's records and reaches the
// caller.
//
// After commit the records keep the values they were written with; `refresh` reads a row again
// (for example to see how the database rounded a numeric value).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shared/db/engine.hpp"
#include "shared/db/schema.hpp"

namespace shared::db {

class Session;

namespace detail {

struct QueryParts {
  const Table* table = nullptr;
  std::vector<std::string> where;
  Params params;
  std::string order;
  long limit = -1;

  void add_filter(std::string_view column, const std::string* value);  // null pointer: IS NULL
  void add_order(std::string_view column, bool descending);
};

std::vector<std::shared_ptr<Base>> run_query(SessionImpl& session, const QueryParts& parts);
long run_count(SessionImpl& session, const QueryParts& parts);

}  // namespace detail

// A query over one record type. Column names are checked against the table definition and values
// are always sent as parameters.
template <class T>
class Query {
 public:
  explicit Query(detail::SessionImpl& session) : session_(&session) { parts_.table = &table_of<T>(); }

  template <class V>
  Query& filter_by(std::string_view column, const V& value) {
    std::string text;
    encode_value(value, text);
    parts_.add_filter(column, &text);
    return *this;
  }
  Query& filter_null(std::string_view column) {
    parts_.add_filter(column, nullptr);
    return *this;
  }
  Query& order_by(std::string_view column, bool descending = false) {
    parts_.add_order(column, descending);
    return *this;
  }
  Query& limit(long n) {
    parts_.limit = n;
    return *this;
  }

  std::vector<std::shared_ptr<T>> all() const {
    std::vector<std::shared_ptr<T>> out;
    for (auto& r : detail::run_query(*session_, parts_)) out.push_back(std::static_pointer_cast<T>(r));
    return out;
  }
  std::shared_ptr<T> first() const {
    auto parts = parts_;
    parts.limit = 1;
    auto rows = detail::run_query(*session_, parts);
    return rows.empty() ? nullptr : std::static_pointer_cast<T>(rows.front());
  }
  long count() const { return detail::run_count(*session_, parts_); }

 private:
  detail::SessionImpl* session_;
  detail::QueryParts parts_;
};

class Session {
 public:
  // Bound to `engine`, which must outlive the session. Takes no connection until the first statement.
  explicit Session(Engine& engine);
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  // Closes: an open transaction is rolled back and the connection returns to the pool.
  ~Session();

  // Adds a new record (inserted at the next flush) or takes a detached one back in. Records reachable
  // through its relationship fields follow it at the flush.
  template <class T>
  void add(const std::shared_ptr<T>& record) {
    table_of<T>();
    add_base(record);
  }
  void add_base(const std::shared_ptr<Base>& record);

  // Marks a record for deletion at the next flush (a pending one is simply dropped). Its owning
  // collections go with it; the records of its plain collections stay with a null foreign key.
  template <class T>
  void remove(const std::shared_ptr<T>& record) {
    remove_base(record);
  }
  void remove_base(const std::shared_ptr<Base>& record);

  // The record with that primary key, from the identity map or the database; null when none.
  template <class T, class K>
  std::shared_ptr<T> get(const K& key) {
    std::string text;
    encode_value(key, text);
    return std::static_pointer_cast<T>(get_base(table_of<T>(), text));
  }
  std::shared_ptr<Base> get_base(const Table& table, const std::string& key_text);

  template <class T>
  Query<T> query() {
    return Query<T>(*impl_);
  }

  void flush();
  void commit();
  void rollback();
  void close();

  // Reads the record's row again into it (its changes not yet flushed are lost).
  void refresh(const std::shared_ptr<Base>& record);

  // Plain SQL inside this session's transaction.
  PgResult execute(const std::string& sql, const Params& params = {});

  bool contains(const std::shared_ptr<Base>& record) const;
  bool in_transaction() const;
  // Records waiting for insert, for deletion, and changed since loaded or flushed.
  std::size_t new_count() const;
  std::size_t deleted_count() const;

  detail::SessionImpl& _impl() { return *impl_; }

 private:
  std::unique_ptr<detail::SessionImpl> impl_;
};

// The session factory: each call makes a new, independent session bound to `engine()`.
struct SessionFactory {
  Session operator()() const;
};
inline constexpr SessionFactory SessionLocal{};

// The scope of one unit of work: makes a session with SessionLocal, hands it to `work` and closes it
// however `work` ends. It neither commits nor rolls back: the caller commits what is to be stored.
template <class F>
decltype(auto) get_db(F&& work) {
  Session db = SessionLocal();
  return std::forward<F>(work)(db);
}

}  // namespace shared::db
