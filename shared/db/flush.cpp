// The flush planner: turns a session's pending, changed and deleted records into batched statements.
//
// Order of work: records reachable from the session join it; records taken out of owning collections
// become deletes; deletes cascade (owning collections deleted, plain collections nulled); client
// defaults are filled in; foreign keys follow the reference fields; a new record that leaves a value
// unset which it has to give is refused before anything is sent. Then, table by table in dependency
// order, updates (one UPDATE ... FROM (SELECT unnest(array), ...) per set of changed columns) and
// inserts (INSERT ... SELECT unnest(array), ... RETURNING, an array parameter per column), and
// finally the deletes in reverse dependency order (DELETE ... = ANY(array)).
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "shared/db/ddl.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/session_impl.hpp"

namespace shared::db::detail {

namespace {

// Rows per statement. Each column travels as one array parameter, which the server reads with one
// array parse instead of parsing and planning a row of parameters per record (multi-row VALUES cost
// several times as much). Pages of 1000 rows let the client prepare one page and take back the
// previous one while the server writes another, and keep a single parameter to a few hundred KiB.
constexpr std::size_t PAGE_ROWS = 1000;
// An UPDATE joins its page against the whole table (the server hashes the table for it), so its pages
// are larger: each page costs one more pass over the table.
constexpr std::size_t UPDATE_PAGE_ROWS = 10000;

// Adds one array parameter per column ("{"a","b",NULL}") holding rows [begin, end): `value(row, column,
// out)` appends the text of a value to `out` and returns false for null. The arrays are written
// straight into the parameter buffer. Every element is quoted, so no text (commas, braces, spaces,
// the word NULL) can be read as anything but itself; a NUL byte is refused as in any parameter.
template <class Value>
void add_array_params(Params& params, std::size_t columns, std::size_t begin, std::size_t end, Value&& value) {
  std::string text;
  for (std::size_t c = 0; c < columns; ++c) {
    std::string& out = params.buffer();
    const std::size_t at = out.size();
    out += '{';
    for (std::size_t row = begin; row < end; ++row) {
      if (row != begin) out += ',';
      text.clear();
      if (!value(row, c, text)) {
        out += "NULL";
        continue;
      }
      out += '"';
      const std::string_view v = text;
      for (std::size_t from = 0;;) {
        const std::size_t special = v.find_first_of("\"\\", from);
        out.append(v.substr(from, special == std::string_view::npos ? std::string_view::npos : special - from));
        if (special == std::string_view::npos) break;
        out += '\\';
        out += v[special];
        from = special + 1;
      }
      out += '"';
    }
    out += '}';
    params.commit_from(at);
  }
}

// Rows of a RETURNING result by their first column, the primary key.
std::unordered_map<std::string_view, int> rows_by_key(const PgResult& result) {
  std::unordered_map<std::string_view, int> by_key;
  for (int r = 0; r < result.rows(); ++r) by_key.emplace(result.get(r, 0), r);
  return by_key;
}

// The key a row was stored with (it finds the row even when the record's key has changed since).
void append_stored_key(const Base& record, std::string& out) {
  out += record._state().snapshot[static_cast<std::size_t>(record.table().primary_key)].value_or(std::string_view());
}

bool is_live(const Base& record) {
  const auto s = record._state().status;
  return s == Status::pending || s == Status::persistent;
}

void set_from_text(Base& record, const Column& column, const std::string* text) {
  std::string_view view;
  const std::string_view* value = nullptr;
  if (text) {
    view = *text;
    value = &view;
  }
  if (!column.ops->decode(record, value)) {
    throw UsageError("value for column " + column.name + " of " + record.table().name + " is not of its type");
  }
}

void decode_returned(Base& record, const Column& column, const PgResult& rows, int row, int field) {
  if (rows.is_null(row, field)) {
    set_from_text(record, column, nullptr);
    return;
  }
  const std::string text(rows.get(row, field));
  set_from_text(record, column, &text);
}

}  // namespace

void SessionImpl::cascade_saves() {
  std::vector<std::shared_ptr<Base>> work = pending_;
  for (auto& [key, record] : identity_) work.push_back(record);
  auto consider = [&](const std::shared_ptr<Base>& other) {
    if (!other) return;
    auto& st = other->_state();
    if (st.session == this) return;
    if (st.session) throw UsageError("a related " + other->table().name + " record belongs to another session");
    add(other);
    work.push_back(other);
  };
  for (std::size_t i = 0; i < work.size(); ++i) {
    Base& record = *work[i];
    if (!is_live(record)) continue;
    for (const auto& r : record.table().relationships) {
      if (r.is_collection()) {
        // Copied: adding a record to the session never changes a collection, but be safe.
        const auto children = r.ops->collection(record)->in_memory();
        for (const auto& child : children) consider(child);
      } else {
        ReferenceBase* ref = r.ops->reference(record);
        if (ref->loaded()) consider(ref->cached());
      }
    }
  }
}

void SessionImpl::collect_orphans() {
  auto check = [&](const std::shared_ptr<Base>& record) {
    auto& st = record->_state();
    if (st.orphaned_from.empty()) return;
    bool orphan = false;
    for (const Relationship* collection : st.orphaned_from) {
      ReferenceBase* ref = collection->other_end()->ops->reference(*record);
      if (ref->loaded() && !ref->cached()) orphan = true;
    }
    st.orphaned_from.clear();
    if (orphan && is_live(*record)) remove(record);
  };
  const auto pending = pending_;
  for (const auto& record : pending) check(record);
  std::vector<std::shared_ptr<Base>> persistent;
  for (auto& [key, record] : identity_) persistent.push_back(record);
  for (const auto& record : persistent) check(record);
}

void SessionImpl::cascade_deletes() {
  for (std::size_t i = 0; i < deleted_.size(); ++i) {
    auto record = deleted_[i];
    for (const auto& r : record->table().relationships) {
      if (!r.is_collection()) continue;
      const auto children = r.ops->collection(*record)->items_base();  // reads them if not loaded
      const Relationship* back = r.other_end();
      for (const auto& child : children) {
        if (r.kind == RelationshipKind::owning_collection) {
          if (is_live(*child)) remove(child);
        } else if (is_live(*child)) {
          back->ops->reference(*child)->set_base(nullptr);
        }
      }
    }
  }
}

void SessionImpl::fill_client_defaults() {
  for (auto& record : pending_) {
    for (const auto& column : record->table().columns) {
      if (column.client_default == ClientDefault::none || column.client_default == ClientDefault::next_value) continue;
      if (column.ops->is_set(*record)) continue;
      std::string text;
      switch (column.client_default) {
        case ClientDefault::new_uuid: text = Uuid::v4().str(); break;
        case ClientDefault::literal: text = column.default_text; break;
        case ClientDefault::empty_array: text = "[]"; break;
        case ClientDefault::empty_object: text = "{}"; break;
        default: break;
      }
      set_from_text(*record, column, &text);
    }
  }
}

void SessionImpl::sync_foreign_keys() {
  auto sync = [&](Base& record) {
    if (!is_live(record)) return;
    for (const auto& r : record.table().relationships) {
      if (r.is_collection()) continue;
      ReferenceBase* ref = r.ops->reference(record);
      if (!ref->changed()) continue;
      const Column& fk = record.table().columns[static_cast<std::size_t>(r.fk_column())];
      if (ref->cached()) {
        const std::string key = pk_text(*ref->cached());
        set_from_text(record, fk, &key);
      } else {
        set_from_text(record, fk, nullptr);
      }
      ref->mark_synced();
    }
  };
  for (auto& record : pending_) sync(*record);
  for (auto& [key, record] : identity_) sync(*record);
}

// A not-null column without a default that nobody set would otherwise be stored as its type's zero
// value (a message "sent by agent", an issue numbered 0). It is refused as the database refuses a null,
// with the same SQLSTATE, before any of the flush reaches the database.
void SessionImpl::refuse_unset_values() const {
  for (const auto& record : pending_) {
    const Table& table = record->table();
    for (const int position : table.required) {
      const Column& column = table.columns[static_cast<std::size_t>(position)];
      if (column.ops->is_set(*record)) continue;
      throw DatabaseError("column \"" + column.name + "\" of table \"" + table.name +
                              "\" was never set in a new record; it takes no null and has no default",
                          "23502");
    }
  }
}

void SessionImpl::flush() {
  try {
    cascade_saves();
    collect_orphans();
    cascade_deletes();
    fill_client_defaults();
    sync_foreign_keys();
    refuse_unset_values();
    write_changes();
  } catch (...) {
    // Whatever failed (the database, a value that is not of its column's type, a vanished row), the
    // transaction is half written: it goes. After a database error `run` has done this already.
    end_transaction();
    reset_after_rollback();
    throw;
  }
}

void SessionImpl::write_changes() {
  struct Work {
    std::vector<Base*> inserts;
    std::map<std::vector<int>, std::vector<Base*>> updates;  // by the set of changed columns
    std::vector<Base*> deletes;
  };
  std::map<const Table*, Work> work;
  for (auto& record : pending_) work[&record->table()].inserts.push_back(record.get());
  std::string text;
  for (auto& [key, record] : identity_) {
    if (record->_state().status != Status::persistent) continue;
    const Table& table = record->table();
    const auto& snapshot = record->_state().snapshot;
    std::vector<int> changed;
    for (const auto& column : table.columns) {
      text.clear();
      const bool set = column.ops->encode(*record, text);
      const auto before = snapshot[static_cast<std::size_t>(column.position)];
      if (set != before.has_value() || (set && text != *before)) changed.push_back(column.position);
    }
    if (!changed.empty()) work[&table].updates[changed].push_back(record.get());
  }
  for (auto& record : deleted_) work[&record->table()].deletes.push_back(record.get());
  if (work.empty()) return;

  std::vector<const Table*> tables;
  for (auto& [table, w] : work) tables.push_back(table);
  // Definition order first, so that the order of statements does not depend on pointer values.
  std::sort(tables.begin(), tables.end(), [](const Table* a, const Table* b) { return a->name < b->name; });
  const auto ordered = dependency_order(tables);
  for (const Table* table : ordered) {
    auto& w = work[table];
    // Updates before inserts: a unique value that a stored row gives up in this flush (an e-mail
    // address, a name) can then go to a new row of the same table.
    for (auto& [changed, rows] : w.updates) update_rows(*table, changed, rows);
    if (!w.inserts.empty()) insert_rows(*table, w.inserts);
  }
  for (auto it = ordered.rbegin(); it != ordered.rend(); ++it) {
    auto& w = work[*it];
    if (!w.deletes.empty()) delete_rows(**it, w.deletes);
  }

  // Everything went through: the records now mirror their rows.
  for (auto& record : pending_) {
    auto& st = record->_state();
    st.status = Status::persistent;
    take_snapshot(*record);
    identity_[{&record->table(), pk_text(*record)}] = record;
    inserted_in_transaction_.push_back(record);
  }
  pending_.clear();
  for (auto& [table, w] : work)
    for (auto& [changed, rows] : w.updates)
      for (Base* record : rows) take_snapshot(*record);
  for (auto& record : deleted_) {
    identity_.erase({&record->table(), pk_text(*record)});
    // Out of the loaded collections of its parents, so they list only rows that exist.
    for (const auto& r : record->table().relationships) {
      if (r.is_collection()) continue;
      const Relationship* back = r.other_end();
      ReferenceBase* ref = r.ops->reference(*record);
      if (back && ref->loaded() && ref->cached()) back->ops->collection(*ref->cached())->forget(record.get());
    }
    detach(*record, Status::detached);
  }
  deleted_.clear();
}

void SessionImpl::insert_rows(const Table& table, const std::vector<Base*>& rows) {
  // Columns without a value are left out of the statement, so the database applies its default
  // (now(), or null); a default cannot be asked for per row in INSERT ... SELECT. Rows are grouped by
  // which columns they leave out; usually they are all alike.
  std::map<std::vector<bool>, std::vector<Base*>> groups;
  for (Base* row : rows) {
    std::vector<bool> omitted(table.columns.size(), false);
    for (const auto& column : table.columns) {
      omitted[static_cast<std::size_t>(column.position)] =
          column.client_default != ClientDefault::next_value && !column.ops->is_set(*row);
    }
    groups[omitted].push_back(row);
  }
  for (const auto& [omitted, group] : groups) insert_group(table, omitted, group);
}

void SessionImpl::insert_group(const Table& table, const std::vector<bool>& omitted, const std::vector<Base*>& rows) {
  std::vector<const Column*> sent;
  for (const auto& column : table.columns)
    if (!omitted[static_cast<std::size_t>(column.position)]) sent.push_back(&column);
  // INSERT INTO t ("a", "n") SELECT v."a", coalesce(v."n", nextval('seq')) FROM (SELECT
  // unnest($1::text[]) AS "a", unnest($2::integer[]) AS "n") AS v RETURNING ...: the arrays are
  // unpacked side by side in the select list, which streams the rows (unnest in FROM would first
  // gather them all), and a number the caller left out is drawn from the sequence in the statement.
  std::string names, select, columns;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const Column& column = *sent[i];
    const std::string name = quote_identifier(column.name);
    const std::string separator = i ? ", " : "";
    names += separator + name;
    select += separator + (column.client_default == ClientDefault::next_value
                               ? "coalesce(v." + name + ", nextval(" + quote_literal(column.sequence) + "))"
                               : "v." + name);
    columns += separator + "unnest($" + std::to_string(i + 1) + "::" + column.cast_type() + "[]) AS " + name;
  }
  std::string sql = "INSERT INTO " + quote_identifier(table.name) + " (" + names + ") SELECT " + select + " FROM (SELECT " +
                    columns + ") AS v RETURNING " +
                    quote_identifier(table.columns[static_cast<std::size_t>(table.primary_key)].name);
  std::vector<const Column*> returned;
  for (const auto& column : table.columns) {
    if (column.server_default != ServerDefault::none || column.client_default == ClientDefault::next_value) {
      sql += ", " + quote_identifier(column.name);
      returned.push_back(&column);
    }
  }

  run_pages(
      sql, rows.size(), PAGE_ROWS,
      [&](Params& params, std::size_t begin, std::size_t end) {
        add_array_params(params, sent.size(), begin, end,
                         [&](std::size_t row, std::size_t c, std::string& out) { return sent[c]->ops->encode(*rows[row], out); });
      },
      [&](const PgResult& result, std::size_t begin, std::size_t end) {
        if (returned.empty()) return;
        const auto by_key = rows_by_key(result);
        for (std::size_t i = begin; i < end; ++i) {
          auto it = by_key.find(pk_text(*rows[i]));
          if (it == by_key.end()) throw UsageError("an inserted " + table.name + " row did not come back");
          for (std::size_t f = 0; f < returned.size(); ++f)
            decode_returned(*rows[i], *returned[f], result, it->second, static_cast<int>(f + 1));
        }
      });
}

void SessionImpl::update_rows(const Table& table, const std::vector<int>& changed, const std::vector<Base*>& rows) {
  // UPDATE t SET "a" = v."a" FROM (SELECT unnest($1::uuid[]) AS "__key", unnest($2::text[]) AS "a")
  // AS v WHERE t."id" = v."__key" RETURNING t."id": one statement per page of rows sharing a set of
  // changed columns.
  const Column& pk = table.columns[static_cast<std::size_t>(table.primary_key)];
  const bool touch = table.updated_at >= 0 && std::find(changed.begin(), changed.end(), table.updated_at) == changed.end();
  const std::string target = quote_identifier(table.name);
  std::string set, columns = "unnest($1::" + pk.cast_type() + "[]) AS \"__key\"";
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const Column& c = table.columns[static_cast<std::size_t>(changed[i])];
    const std::string name = quote_identifier(c.name);
    set += (i ? ", " : "") + name + " = v." + name;
    columns += ", unnest($" + std::to_string(i + 2) + "::" + c.cast_type() + "[]) AS " + name;
  }
  if (touch) set += ", " + quote_identifier("updated_at") + " = now()";
  std::string sql = "UPDATE " + target + " SET " + set + " FROM (SELECT " + columns + ") AS v WHERE " + target + "." +
                    quote_identifier(pk.name) + " = v.\"__key\" RETURNING " + target + "." + quote_identifier(pk.name);
  if (touch) sql += ", " + target + ".\"updated_at\"";

  run_pages(
      sql, rows.size(), UPDATE_PAGE_ROWS,
      [&](Params& params, std::size_t begin, std::size_t end) {
        add_array_params(params, changed.size() + 1, begin, end, [&](std::size_t row, std::size_t c, std::string& out) {
          const Base& record = *rows[row];
          if (c == 0) {
            append_stored_key(record, out);
            return true;
          }
          return table.columns[static_cast<std::size_t>(changed[c - 1])].ops->encode(record, out);
        });
      },
      [&](const PgResult& result, std::size_t begin, std::size_t end) {
        if (static_cast<std::size_t>(result.rows()) != end - begin) {
          throw UsageError("UPDATE of " + table.name + " matched " + std::to_string(result.rows()) + " of " +
                           std::to_string(end - begin) + " rows: a row was deleted under this session");
        }
        if (!touch) return;
        const auto by_key = rows_by_key(result);
        const Column& updated_at = table.columns[static_cast<std::size_t>(table.updated_at)];
        for (std::size_t i = begin; i < end; ++i) {
          auto it = by_key.find(pk_text(*rows[i]));
          if (it != by_key.end()) decode_returned(*rows[i], updated_at, result, it->second, 1);
        }
      });
}

void SessionImpl::delete_rows(const Table& table, const std::vector<Base*>& rows) {
  const Column& pk = table.columns[static_cast<std::size_t>(table.primary_key)];
  const std::string sql = "DELETE FROM " + quote_identifier(table.name) + " WHERE " + quote_identifier(pk.name) +
                          " = ANY($1::" + pk.cast_type() + "[])";
  run_pages(
      sql, rows.size(), PAGE_ROWS,
      [&](Params& params, std::size_t begin, std::size_t end) {
        add_array_params(params, 1, begin, end, [&](std::size_t row, std::size_t, std::string& out) {
          append_stored_key(*rows[row], out);
          return true;
        });
      },
      [](const PgResult&, std::size_t, std::size_t) {});
}

}  // namespace shared::db::detail
