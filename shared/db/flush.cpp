// The flush planner: turns a session's pending, changed and deleted records into batched statements.
//
// Order of work: records reachable from the session join it; records taken out of owning collections
// become deletes; deletes cascade (owning collections deleted, plain collections nulled); client
// defaults are filled in; foreign keys follow the reference fields. Then, table by table in
// dependency order, inserts (multi-row VALUES ... RETURNING) and updates (one UPDATE ... FROM VALUES
// per set of changed columns), and finally the deletes in reverse dependency order.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "shared/db/ddl.hpp"
#include "shared/db/errors.hpp"
#include "shared/db/session_impl.hpp"

namespace shared::db::detail {

namespace {

// libpq refuses more than 65,535 parameters per statement; pages of up to 1000 rows keep statements
// of a modest size while cutting round trips by three orders of magnitude.
constexpr std::size_t MAX_PARAMS = 65535;
constexpr std::size_t MAX_ROWS = 1000;

std::size_t rows_per_statement(std::size_t params_per_row) {
  return std::max<std::size_t>(1, std::min(MAX_ROWS, MAX_PARAMS / std::max<std::size_t>(1, params_per_row)));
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

void SessionImpl::flush() {
  try {
    cascade_saves();
    collect_orphans();
    cascade_deletes();
    fill_client_defaults();
    sync_foreign_keys();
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
      const auto& before = snapshot[static_cast<std::size_t>(column.position)];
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
    if (!w.inserts.empty()) insert_rows(*table, w.inserts);
    for (auto& [changed, rows] : w.updates) update_rows(*table, changed, rows);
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
  // (now(), the sequence, or null): sending DEFAULT inside multi-row VALUES makes the server rewrite
  // every row, and every NULL literal is one more expression to parse, together more than half the
  // insert rate. Rows are grouped by which columns they leave out; usually they are all alike.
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
  std::string head = "INSERT INTO " + quote_identifier(table.name) + " (";
  std::string returning = " RETURNING " + quote_identifier(table.columns[static_cast<std::size_t>(table.primary_key)].name);
  std::vector<const Column*> returned;
  for (std::size_t i = 0; i < sent.size(); ++i) head += (i ? ", " : "") + quote_identifier(sent[i]->name);
  for (const auto& column : table.columns) {
    if (column.server_default != ServerDefault::none || column.client_default == ClientDefault::next_value) {
      returning += ", " + quote_identifier(column.name);
      returned.push_back(&column);
    }
  }
  head += ") VALUES ";
  const std::size_t per_statement = rows_per_statement(sent.size());
  Params params;
  std::string sql;
  for (std::size_t start = 0; start < rows.size(); start += per_statement) {
    const std::size_t end = std::min(rows.size(), start + per_statement);
    params.clear();
    sql = head;
    for (std::size_t i = start; i < end; ++i) {
      sql += i == start ? "(" : ", (";
      for (std::size_t c = 0; c < sent.size(); ++c) {
        const Column& column = *sent[c];
        if (c) sql += ", ";
        std::string& buffer = params.buffer();
        const std::size_t at = buffer.size();
        if (column.ops->encode(*rows[i], buffer)) {
          params.commit_from(at);
          sql += '$';
          sql += std::to_string(params.size());
        } else if (column.client_default == ClientDefault::next_value) {
          sql += "nextval(" + quote_literal(column.sequence) + ")";
        } else {
          sql += "NULL";
        }
      }
      sql += ')';
    }
    sql += returning;
    auto result = run(sql, params);
    if (returned.empty()) continue;
    std::unordered_map<std::string_view, int> by_key;
    for (int r = 0; r < result.rows(); ++r) by_key.emplace(result.get(r, 0), r);
    for (std::size_t i = start; i < end; ++i) {
      auto it = by_key.find(pk_text(*rows[i]));
      if (it == by_key.end()) throw UsageError("an inserted " + table.name + " row did not come back");
      for (std::size_t f = 0; f < returned.size(); ++f) decode_returned(*rows[i], *returned[f], result, it->second, static_cast<int>(f + 1));
    }
  }
}

void SessionImpl::update_rows(const Table& table, const std::vector<int>& changed, const std::vector<Base*>& rows) {
  const Column& pk = table.columns[static_cast<std::size_t>(table.primary_key)];
  const bool touch = table.updated_at >= 0 && std::find(changed.begin(), changed.end(), table.updated_at) == changed.end();
  std::string head = "UPDATE " + quote_identifier(table.name) + " SET ";
  std::string names = "\"__key\"";
  for (std::size_t i = 0; i < changed.size(); ++i) {
    const Column& c = table.columns[static_cast<std::size_t>(changed[i])];
    if (i) head += ", ";
    head += quote_identifier(c.name) + " = v." + quote_identifier(c.name);
    names += ", " + quote_identifier(c.name);
  }
  if (touch) head += ", " + quote_identifier("updated_at") + " = now()";
  head += " FROM (VALUES ";
  std::string tail = ") AS v(" + names + ") WHERE " + quote_identifier(table.name) + "." + quote_identifier(pk.name) +
                     " = v.\"__key\" RETURNING " + quote_identifier(table.name) + "." + quote_identifier(pk.name);
  if (touch) tail += ", " + quote_identifier(table.name) + ".\"updated_at\"";

  const std::size_t per_statement = rows_per_statement(changed.size() + 1);
  Params params;
  std::string sql;
  for (std::size_t start = 0; start < rows.size(); start += per_statement) {
    const std::size_t end = std::min(rows.size(), start + per_statement);
    params.clear();
    sql = head;
    for (std::size_t i = start; i < end; ++i) {
      Base& record = *rows[i];
      // The row is found by the key it was stored with, in case the key itself changed.
      const auto& old_key = record._state().snapshot[static_cast<std::size_t>(table.primary_key)];
      params.add(old_key ? *old_key : std::string());
      sql += i == start ? "($" : ", ($";
      sql += std::to_string(params.size()) + "::" + pk.cast_type();
      for (int position : changed) {
        const Column& c = table.columns[static_cast<std::size_t>(position)];
        std::string& buffer = params.buffer();
        const std::size_t at = buffer.size();
        if (c.ops->encode(record, buffer)) {
          params.commit_from(at);
        } else {
          params.add_null();
        }
        sql += ", $" + std::to_string(params.size()) + "::" + c.cast_type();
      }
      sql += ')';
    }
    sql += tail;
    auto result = run(sql, params);
    if (static_cast<std::size_t>(result.rows()) != end - start) {
      throw UsageError("UPDATE of " + table.name + " matched " + std::to_string(result.rows()) + " of " +
                       std::to_string(end - start) + " rows: a row was deleted under this session");
    }
    if (!touch) continue;
    std::unordered_map<std::string_view, int> by_key;
    for (int r = 0; r < result.rows(); ++r) by_key.emplace(result.get(r, 0), r);
    const Column& updated_at = table.columns[static_cast<std::size_t>(table.updated_at)];
    for (std::size_t i = start; i < end; ++i) {
      auto it = by_key.find(pk_text(*rows[i]));
      if (it != by_key.end()) decode_returned(*rows[i], updated_at, result, it->second, 1);
    }
  }
}

void SessionImpl::delete_rows(const Table& table, const std::vector<Base*>& rows) {
  const std::string head = "DELETE FROM " + quote_identifier(table.name) + " WHERE " +
                           quote_identifier(table.columns[static_cast<std::size_t>(table.primary_key)].name) + " IN (";
  Params params;
  for (std::size_t start = 0; start < rows.size(); start += MAX_ROWS) {
    const std::size_t end = std::min(rows.size(), start + MAX_ROWS);
    params.clear();
    std::string sql = head;
    for (std::size_t i = start; i < end; ++i) {
      const auto& key = rows[i]->_state().snapshot[static_cast<std::size_t>(table.primary_key)];
      params.add(key ? *key : std::string());
      sql += (i == start ? "$" : ", $") + std::to_string(params.size());
    }
    run(sql + ")", params);
  }
}

}  // namespace shared::db::detail
