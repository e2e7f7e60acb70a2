// A thin RAII layer over libpq: one connection, one result, parameters in text form.
//
//   auto conn = shared::db::PgConnection::open("postgresql://app@127.0.0.1/app", 10);
//   shared::db::Params params;
//   params.add("freelancer");
//   auto rows = conn.exec("SELECT id FROM projects WHERE source = $1", params);
//   for (int r = 0; r < rows.rows(); ++r) use(rows.get(r, 0));
//
// Every failed statement throws DatabaseError with the server's SQLSTATE; a broken connection throws
// ConnectionError. Messages carry the server's words, never the statement's parameters or a password.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace shared::db {

// Statement parameters in libpq's text form; null is a distinct value.
class Params {
 public:
  void add(std::string_view value);
  void add_null();
  std::size_t size() const { return lengths_.size(); }
  bool empty() const { return lengths_.empty(); }
  void clear();
  void reserve(std::size_t count, std::size_t bytes);

  // Appends a value built in place: `out` is the shared buffer, append to it and call `commit_last`.
  std::string& buffer() { return buffer_; }
  void commit_from(std::size_t start);

  // Pointers for libpq, valid until the next change.
  std::vector<const char*> pointers() const;
  const int* lengths() const { return lengths_.data(); }

 private:
  std::string buffer_;
  std::vector<std::ptrdiff_t> offsets_;  // -1 for null
  std::vector<int> lengths_;
};

class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(pg_result* result);
  int rows() const;
  int columns() const;
  bool is_null(int row, int column) const;
  std::string_view get(int row, int column) const;
  std::optional<std::string> get_optional(int row, int column) const;
  // Rows touched by INSERT/UPDATE/DELETE.
  long affected() const;
  pg_result* raw() const { return result_.get(); }

 private:
  struct Deleter {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Deleter> result_;
};

class PgConnection {
 public:
  // Opens a connection; `url` is a postgresql:// URL. Throws ConnectionError with the URL redacted.
  static PgConnection open(const std::string& url, int connect_timeout_seconds);

  PgConnection() = default;
  PgConnection(PgConnection&&) noexcept = default;
  PgConnection& operator=(PgConnection&&) noexcept = default;

  // One or more statements without parameters.
  PgResult exec(const std::string& sql);
  PgResult exec(const std::string& sql, const Params& params);
  // The same in two halves, so that the caller can work while the server does: `send` hands the
  // statement over (libpq copies the parameters) and `receive` waits for its result. One statement
  // at a time; a later `exec` first discards a result nobody received.
  void send(const std::string& sql, const Params& params);
  PgResult receive();

  // Streams `data` (COPY text format) into `copy_statement`, e.g. "COPY t (a, b) FROM STDIN".
  void copy_in(const std::string& copy_statement, std::string_view data);

  // Runs a light query; false when the connection no longer works.
  bool ping();

  bool is_open() const { return conn_ != nullptr; }
  bool is_broken() const;
  // Neither inside a transaction nor busy with a statement.
  bool is_idle() const;
  bool in_failed_or_open_transaction() const;
  // The server process id (for tests that end a backend).
  int backend_pid() const;
  void close() { conn_.reset(); }
  pg_conn* raw() const { return conn_.get(); }

 private:
  struct Deleter {
    void operator()(pg_conn* c) const;
  };
  PgResult check(pg_result* result);
  std::unique_ptr<pg_conn, Deleter> conn_;
};

// A value quoted as an SQL identifier ("name").
std::string quote_identifier(std::string_view name);
// A value quoted as an SQL string literal ('it''s'); for DDL written by this layer only.
std::string quote_literal(std::string_view value);

}  // namespace shared::db
