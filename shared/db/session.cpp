/*
 * Implements the session's unit of work: a transaction opened lazily on one connection, an
 * identity map keyed by table and primary-key text, and lists of pending, deleted and newly
 * inserted records. `add` and `remove` move records between the transient, pending, persistent and
 * deleted states. Reads build SELECT statements from a table's column list, and `adopt_row` turns
 * each result row into the record already mapped for it or into a new, snapshotted, registered
 * one. A DatabaseError from `run`, `run_pages` or COMMIT ends the transaction and detaches the
 * tracked records through `reset_after_rollback` before it reaches the caller. `Session` forwards
 * to `SessionImpl`, and `QueryParts` builds the parameterized WHERE, ORDER BY and LIMIT used by
 * `run_query` and `run_count`.
 */
#include "shared/db/session.hpp"

#include <algorithm>

#include "shared/db/errors.hpp"
#include "shared/db/session_impl.hpp"

namespace shared::db {

namespace detail {

// Encodes the primary-key column through its column encoder. Paired with the table, this text is
// the identity-map key, and it is also the value bound as $1 for key lookups.
std::string pk_text(const Base& record) {
  const Table& t = record.table();
  std::string out;
  t.columns[static_cast<std::size_t>(t.primary_key)].ops->encode(record, out);
  return out;
}

namespace {

// Lists every column, each passed through quote_identifier, in table order. For columns id and
// title of table project, this gives SELECT id, title FROM project.
std::string select_list(const Table& table) {
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < table.columns.size(); ++i) {
    if (i) sql += ", ";
    sql += quote_identifier(table.columns[i].name);
  }
  return sql + " FROM " + quote_identifier(table.name);
}

// Hands `decode` a null pointer for SQL NULL and a pointer to the text otherwise, so a decoder can
// tell NULL from an empty string. A false return becomes an Error naming the column and the table.
void decode_column(Base& record, const Column& column, const PgResult& rows, int row, int field) {
  std::string_view text;
  const std::string_view* value = nullptr;
  if (!rows.is_null(row, field)) {
    text = rows.get(row, field);
    value = &text;
  }
  if (!column.ops->decode(record, value)) {
    throw Error("column " + column.name + " of " + record.table().name + " holds a value its field cannot take");
  }
}

}  // namespace

SessionImpl::~SessionImpl() {
  try {
    close();
  } catch (...) {
    // A destructor cannot report; the pool discards a connection it cannot clean.
  }
}

// The first statement connects and issues BEGIN. If BEGIN fails, the connection is dropped, so the
// next call connects again instead of working outside a transaction.
PgConnection& SessionImpl::connection() {
  if (!conn_) {
    conn_.emplace(engine_->connect());
    try {
      (*conn_)->exec("BEGIN");
    } catch (...) {
      conn_.reset();
      throw;
    }
  }
  return **conn_;
}

// On a DatabaseError the connection is released and the tracked records are detached before the
// rethrow. The next statement therefore starts a fresh transaction. Other exceptions pass through
// with the session untouched.
PgResult SessionImpl::run(const std::string& sql, const Params& params) {
  try {
    PgConnection& conn = connection();
    return params.empty() ? conn.exec(sql) : conn.exec(sql, params);
  } catch (const DatabaseError&) {
    end_transaction();
    reset_after_rollback();
    throw;
  }
}

// Pipelines one statement over `rows` items in pages of `per_page`. `build` fills the parameters
// for the range [begin, end), and `take` consumes that range's result. With 5 rows and 2 per page,
// the ranges are [0,2), [2,4) and [4,5), so there are three sends. Each send happens before `take`
// handles the previous page.
void SessionImpl::run_pages(const std::string& sql, std::size_t rows, std::size_t per_page,
                            const std::function<void(Params&, std::size_t, std::size_t)>& build,
                            const std::function<void(const PgResult&, std::size_t, std::size_t)>& take) {
  if (rows == 0) return;
  const auto page_end = [&](std::size_t begin) { return std::min(rows, begin + per_page); };
  // A statement still on the server when something fails is waited for, so that the connection can
  // roll back and go back to the pool idle.
  struct Outstanding {
    PgConnection* conn = nullptr;
    ~Outstanding() {
      if (!conn) return;
      try {
        conn->receive();
      } catch (...) {
        // Its failure is not the one being reported.
      }
    }
  };
  try {
    PgConnection& conn = connection();
    // Declared inside the try block, so its destructor drains an unreceived result before the
    // catch block issues ROLLBACK.
    Outstanding outstanding;
    Params next;
    build(next, 0, page_end(0));
    conn.send(sql, next);
    outstanding.conn = &conn;
    for (std::size_t begin = 0; begin < rows; begin = page_end(begin)) {
      const std::size_t end = page_end(begin);
      const bool more = end < rows;
      if (more) {
        next.clear();
        build(next, end, page_end(end));
      }
      // Cleared before `receive`, which consumes the pending result. If `receive` throws, nothing
      // is left to wait for.
      outstanding.conn = nullptr;
      PgResult result = conn.receive();
      if (more) {
        // The next page goes out before `take` runs, so the server works on page n+1 while `take`
        // handles page n.
        conn.send(sql, next);
        outstanding.conn = &conn;
      }
      take(result, begin, end);
    }
  } catch (const DatabaseError&) {
    end_transaction();
    reset_after_rollback();
    throw;
  }
}

// ROLLBACK is sent only on a working connection that is inside an open or failed transaction.
// Resetting `conn_` in every case makes the next statement reconnect and BEGIN again.
void SessionImpl::end_transaction() {
  if (!conn_) return;
  try {
    if (!(*conn_)->is_broken() && (*conn_)->in_failed_or_open_transaction()) (*conn_)->exec("ROLLBACK");
  } catch (...) {
    // The pool closes a connection that it cannot roll back.
  }
  conn_.reset();
}

void SessionImpl::detach(Base& record, Status status) {
  auto& st = record._state();
  st.session = nullptr;
  st.status = status;
  st.orphaned_from.clear();
  // Collections hold their children and children their parents: unloading the collections breaks
  // the cycles, so records no longer held by the caller are freed. A record that was never stored
  // keeps them: they are the caller's links, not copies of rows.
  if (status == Status::transient) return;
  for (const auto& r : record.table().relationships)
    if (r.is_collection()) r.ops->collection(record)->unload();
}

// Records inserted in this transaction have lost their rows. They leave the identity map under
// their key, lose their snapshot and become transient, so a later add inserts them again. They are
// handled before the identity-map loop, which would otherwise mark them detached. Records that
// have since moved to another session are skipped.
void SessionImpl::reset_after_rollback() {
  for (auto& record : inserted_in_transaction_) {
    if (record->_state().session != this) continue;
    identity_.erase({&record->table(), pk_text(*record)});
    record->_state().snapshot.clear();
    detach(*record, Status::transient);
  }
  inserted_in_transaction_.clear();
  for (auto& record : pending_) detach(*record, Status::transient);
  pending_.clear();
  deleted_.clear();
  for (auto& [key, record] : identity_) detach(*record, Status::detached);
  identity_.clear();
}

// A record of this session that is marked deleted becomes persistent again, and a repeated add of
// any other record of this session does nothing. A transient record becomes pending. Any other
// record rejoins the identity map under its key, where the same object may return but a different
// object with that key is refused.
void SessionImpl::add(const std::shared_ptr<Base>& record) {
  if (!record) throw UsageError("cannot add a null record");
  auto& st = record->_state();
  const Table& table = record->table();
  if (st.session == this) {
    if (st.status == Status::deleted) {
      st.status = Status::persistent;
      deleted_.erase(std::remove(deleted_.begin(), deleted_.end(), record), deleted_.end());
    }
    return;
  }
  if (st.session) throw UsageError("a " + table.name + " record belongs to another session");
  if (st.status == Status::transient) {
    st.status = Status::pending;
    st.session = this;
    pending_.push_back(record);
    return;
  }
  // A record from a closed session comes back as the row it was read from.
  Key key{&table, pk_text(*record)};
  auto it = identity_.find(key);
  if (it != identity_.end() && it->second != record) {
    throw UsageError("another " + table.name + " record with the same key is already in the session");
  }
  identity_[key] = record;
  st.status = Status::persistent;
  st.session = this;
}

// A record from outside the session is first taken in through `add`. A pending record just returns
// to transient. Only a persistent record is queued, so a second remove does nothing.
void SessionImpl::remove(const std::shared_ptr<Base>& record) {
  if (!record) throw UsageError("cannot delete a null record");
  auto& st = record->_state();
  if (st.session != this) {
    if (st.status == Status::transient) throw UsageError("a " + record->table().name + " record that was never stored cannot be deleted");
    add(record);
  }
  if (st.status == Status::pending) {
    pending_.erase(std::remove(pending_.begin(), pending_.end(), record), pending_.end());
    detach(*record, Status::transient);
    return;
  }
  if (st.status == Status::persistent) {
    st.status = Status::deleted;
    deleted_.push_back(record);
  }
}

std::shared_ptr<Base> SessionImpl::identity_lookup(const Table& table, const std::string& key) const {
  auto it = identity_.find({&table, key});
  return it == identity_.end() ? nullptr : it->second;
}

// A row already in the identity map is returned without SQL, keeping its unflushed edits.
// Otherwise the row is selected by primary key, and the result is null when no row matches.
std::shared_ptr<Base> SessionImpl::get(const Table& table, const std::string& key) {
  if (auto found = identity_lookup(table, key)) return found;
  Params params;
  params.add(key);
  auto rows = select(table, quote_identifier(table.columns[static_cast<std::size_t>(table.primary_key)].name) + " = $1", params);
  return rows.empty() ? nullptr : rows.front();
}

// The key is read at the primary key's field index, which relies on `select_list` returning the
// columns in table order. An already-mapped record is returned unchanged, so the row does not
// overwrite its unflushed edits. A new record's snapshot is the baseline its changes are measured
// against.
std::shared_ptr<Base> SessionImpl::adopt_row(const Table& table, const PgResult& rows, int row) {
  const std::string key(rows.get(row, table.primary_key));
  if (auto found = identity_lookup(table, key)) return found;
  auto record = table.make();
  for (const auto& column : table.columns) decode_column(*record, column, rows, row, column.position);
  auto& st = record->_state();
  st.table = &table;
  st.session = this;
  st.status = Status::persistent;
  take_snapshot(*record);
  identity_.emplace(Key{&table, key}, record);
  return record;
}

// `where` and `tail` are appended as raw SQL; values must arrive through `params`.
std::vector<std::shared_ptr<Base>> SessionImpl::select(const Table& table, const std::string& where,
                                                       const Params& params, const std::string& tail) {
  std::string sql = select_list(table);
  if (!where.empty()) sql += " WHERE " + where;
  sql += tail;
  auto rows = run(sql, params);
  std::vector<std::shared_ptr<Base>> out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int r = 0; r < rows.rows(); ++r) out.push_back(adopt_row(table, rows, r));
  return out;
}

// Requires the inverse reference on the target table, whose foreign-key column is matched against
// the parent's key text.
std::vector<std::shared_ptr<Base>> SessionImpl::load_children(const Relationship& collection, Base& parent) {
  const Table& target = collection.target();
  const Relationship* back = collection.other_end();
  if (!back) throw UsageError("collection " + collection.name + " has no other end on " + target.name);
  const Column& fk = target.columns[static_cast<std::size_t>(back->fk_column())];
  Params params;
  params.add(pk_text(parent));
  auto rows = select(target, quote_identifier(fk.name) + " = $1", params);
  // A child whose reference was pointed elsewhere in memory no longer belongs here.
  std::vector<std::shared_ptr<Base>> out;
  for (auto& child : rows) {
    ReferenceBase* ref = back->ops->reference(*child);
    // A child whose loaded reference points to a different object has been moved away in memory,
    // so it is left out.
    if (ref->loaded() && ref->cached().get() != &parent) continue;
    out.push_back(child);
  }
  return out;
}

// Overwrites every column from the row and takes a new snapshot. The identity map is left as it
// is. A vanished row raises UsageError.
void SessionImpl::refresh(Base& record) {
  const Table& table = record.table();
  Params params;
  params.add(pk_text(record));
  auto rows = run(select_list(table) + " WHERE " +
                      quote_identifier(table.columns[static_cast<std::size_t>(table.primary_key)].name) + " = $1",
                  params);
  if (rows.rows() == 0) throw UsageError("the " + table.name + " row of this record no longer exists");
  for (const auto& column : table.columns) decode_column(record, column, rows, 0, column.position);
  take_snapshot(record);
}

// A false return from `encode` marks the column as NULL. `end_null` receives the buffer length
// from before the attempt.
void SessionImpl::take_snapshot(Base& record) {
  const Table& table = record.table();
  auto& snapshot = record._state().snapshot;
  snapshot.start(table.columns.size());
  for (const auto& column : table.columns) {
    const std::size_t before = snapshot.text().size();
    if (column.ops->encode(record, snapshot.text()))
      snapshot.end_value();
    else
      snapshot.end_null(before);
  }
}

// With no connection nothing was ever sent, so there is nothing to commit. Clearing the inserted
// list after COMMIT keeps a later rollback from treating these stored rows as new.
void SessionImpl::commit() {
  flush();
  if (!conn_) return;
  try {
    (*conn_)->exec("COMMIT");
  } catch (const DatabaseError&) {
    end_transaction();
    reset_after_rollback();
    throw;
  }
  conn_.reset();
  inserted_in_transaction_.clear();
}

void SessionImpl::rollback() {
  end_transaction();
  reset_after_rollback();
}

void SessionImpl::close() {
  end_transaction();
  reset_after_rollback();
}

// Placeholders are numbered by the parameter count after the add, so the first filter uses $1 and
// the second $2, each cast to the column's `cast_type`. A null value yields IS NULL and uses no
// parameter.
void QueryParts::add_filter(std::string_view column, const std::string* value) {
  const Column* c = table->column(column);
  if (!c) throw UsageError("table " + table->name + " has no column " + std::string(column));
  if (!value) {
    where.push_back(quote_identifier(c->name) + " IS NULL");
    return;
  }
  params.add(*value);
  where.push_back(quote_identifier(c->name) + " = $" + std::to_string(params.size()) + "::" + c->cast_type());
}

// The first call starts ORDER BY and later calls append after a comma. For example, (created_at,
// true) then (id, false) gives ORDER BY created_at DESC, id ASC.
void QueryParts::add_order(std::string_view column, bool descending) {
  const Column* c = table->column(column);
  if (!c) throw UsageError("table " + table->name + " has no column " + std::string(column));
  order += order.empty() ? " ORDER BY " : ", ";
  order += quote_identifier(c->name) + (descending ? " DESC" : " ASC");
}

namespace {

// Returns an empty string when there are no filters, so callers leave out WHERE.
std::string where_clause(const QueryParts& parts) {
  std::string out;
  for (const auto& w : parts.where) out += (out.empty() ? "" : " AND ") + w;
  return out;
}

}  // namespace

// A negative limit means no LIMIT clause. ORDER BY comes before LIMIT.
std::vector<std::shared_ptr<Base>> run_query(SessionImpl& session, const QueryParts& parts) {
  std::string tail = parts.order;
  if (parts.limit >= 0) tail += " LIMIT " + std::to_string(parts.limit);
  return session.select(*parts.table, where_clause(parts), parts.params, tail);
}

// Uses the same filters and parameters as `run_query` but ignores order and limit. The single
// count cell is parsed with `std::stol`.
long run_count(SessionImpl& session, const QueryParts& parts) {
  std::string sql = "SELECT count(*) FROM " + quote_identifier(parts.table->name);
  const auto where = where_clause(parts);
  if (!where.empty()) sql += " WHERE " + where;
  auto rows = session.run(sql, parts.params);
  return std::stol(std::string(rows.get(0, 0)));
}

}  // namespace detail

Session::Session(Engine& engine) : impl_(std::make_unique<detail::SessionImpl>(engine)) {
  // Every platform table is known before a session can meet a record, so the untyped calls serve a
  // table that this process has not yet used through the typed ones.
  Base::metadata();
}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;
Session::~Session() = default;

void Session::add_base(const std::shared_ptr<Base>& record) { impl_->add(record); }
void Session::remove_base(const std::shared_ptr<Base>& record) { impl_->remove(record); }
std::shared_ptr<Base> Session::get_base(const Table& table, const std::string& key_text) { return impl_->get(table, key_text); }
void Session::flush() { impl_->flush(); }
void Session::commit() { impl_->commit(); }
void Session::rollback() { impl_->rollback(); }
void Session::close() { impl_->close(); }
// Only a record that this session contains can be refreshed; a null record is refused.
void Session::refresh(const std::shared_ptr<Base>& record) {
  if (!record || !impl_->contains(*record)) throw UsageError("only a record of this session can be refreshed");
  impl_->refresh(*record);
}
PgResult Session::execute(const std::string& sql, const Params& params) { return impl_->run(sql, params); }
bool Session::contains(const std::shared_ptr<Base>& record) const { return record && impl_->contains(*record); }
bool Session::in_transaction() const { return impl_->in_transaction(); }
std::size_t Session::new_count() const { return impl_->new_count(); }
std::size_t Session::deleted_count() const { return impl_->deleted_count(); }

Session SessionFactory::operator()() const { return Session(engine()); }

}  // namespace shared::db
