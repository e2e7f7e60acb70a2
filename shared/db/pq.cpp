/*
 * Wraps libpq one connection at a time. Params packs text parameters into a single buffer of
 * offsets and lengths, which becomes libpq's pointer array only at call time. PgConnection::open
 * connects with fixed keyword overrides, sends server notices to debug logging and fixes the date
 * style. exec, receive and copy_in hand libpq's raw result to check, which wraps it in a PgResult
 * that frees it and turns failures into ConnectionError or DatabaseError; PgResult then reads
 * cells as views into that result.
 */
#include "shared/db/pq.hpp"

#include <libpq-fe.h>

#include <string>

#include "shared/db/errors.hpp"
#include "shared/db/url.hpp"
#include "shared/logging.hpp"

namespace shared::db {

namespace {

// A null message gives an empty string, and only trailing newlines and spaces are cut, so "x is
// bad \n" becomes "x is bad".
std::string trimmed(const char* text) {
  std::string s = text ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Server notices ("relation exists, skipping", ...) are not the caller's business; libpq would print
// them to standard error.
void on_notice(void*, const char* message) {
  static const auto log = logging::get_logger("shared.db");
  log->debug("{}", trimmed(message));
}

}  // namespace

void Params::add(std::string_view value) {
  const std::size_t start = buffer_.size();
  buffer_.append(value);
  commit_from(start);
}

// An offset of -1 stores no bytes; pointers() turns it into nullptr, which libpq sends as SQL
// NULL.
void Params::add_null() {
  offsets_.push_back(-1);
  lengths_.push_back(0);
}

// Offsets rather than pointers are stored because later appends may move the buffer. For example,
// add("ab") on an empty buffer records offset 0 and length 2 and leaves "ab\0"; a following
// add("c") starts at 3.
void Params::commit_from(std::size_t start) {
  // libpq reads text parameters up to their NUL, so a NUL inside a value would silently cut it.
  if (buffer_.find('\0', start) != std::string::npos) {
    buffer_.resize(start);
    throw DatabaseError("text values cannot contain NUL bytes", "22021");
  }
  offsets_.push_back(static_cast<std::ptrdiff_t>(start));
  lengths_.push_back(static_cast<int>(buffer_.size() - start));
  // The terminator is pushed after the length is taken, so the length excludes it while libpq
  // still finds a NUL-ended string.
  buffer_.push_back('\0');
}

void Params::clear() {
  buffer_.clear();
  offsets_.clear();
  lengths_.clear();
}

void Params::reserve(std::size_t count, std::size_t bytes) {
  offsets_.reserve(count);
  lengths_.reserve(count);
  buffer_.reserve(bytes);
}

std::vector<const char*> Params::pointers() const {
  std::vector<const char*> out(offsets_.size());
  for (std::size_t i = 0; i < offsets_.size(); ++i) out[i] = offsets_[i] < 0 ? nullptr : buffer_.data() + offsets_[i];
  return out;
}

void PgResult::Deleter::operator()(pg_result* r) const { PQclear(r); }

PgResult::PgResult(pg_result* result) : result_(result) {}

int PgResult::rows() const { return result_ ? PQntuples(result_.get()) : 0; }
int PgResult::columns() const { return result_ ? PQnfields(result_.get()) : 0; }
bool PgResult::is_null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }

// The view points into libpq's result memory and lives only as long as this PgResult; its length
// comes from PQgetlength, not from a NUL search.
std::string_view PgResult::get(int row, int column) const {
  return {PQgetvalue(result_.get(), row, column), static_cast<std::size_t>(PQgetlength(result_.get(), row, column))};
}

std::optional<std::string> PgResult::get_optional(int row, int column) const {
  if (is_null(row, column)) return std::nullopt;
  return std::string(get(row, column));
}

long PgResult::affected() const {
  const char* n = result_ ? PQcmdTuples(result_.get()) : "";
  // PQcmdTuples gives an empty string for commands that report no count, which maps to 0; "3"
  // after an UPDATE of three rows gives 3.
  return *n ? std::stol(n) : 0;
}

void PgConnection::Deleter::operator()(pg_conn* c) const { PQfinish(c); }

PgConnection PgConnection::open(const std::string& url, int connect_timeout_seconds) {
  // Time-outs under 2 seconds are raised to 2, so 0 or 1 never reach libpq.
  const std::string timeout = std::to_string(connect_timeout_seconds < 2 ? 2 : connect_timeout_seconds);
  const std::string libpq_url = libpq_form(url);
  // Later keywords override what the URL says: the pool's time-out must bound connecting, and the
  // mapping layer reads and writes UTF-8 text.
  const char* keywords[] = {"dbname", "connect_timeout", "client_encoding", "fallback_application_name", nullptr};
  const char* values[] = {libpq_url.c_str(), timeout.c_str(), "UTF8", "quorvel", nullptr};
  PgConnection conn;
  // The final 1 makes libpq parse the dbname value as a full connection string rather than a bare
  // database name.
  conn.conn_.reset(PQconnectdbParams(keywords, values, 1));
  if (!conn.conn_) throw ConnectionError("could not connect to " + redact_database_url(url) + ": out of memory");
  if (PQstatus(conn.conn_.get()) != CONNECTION_OK) {
    throw ConnectionError("could not connect to " + redact_database_url(url) + ": " +
                          trimmed(PQerrorMessage(conn.conn_.get())));
  }
  PQsetNoticeProcessor(conn.conn_.get(), on_notice, nullptr);
  // Timestamps and dates are parsed in ISO form whatever the server's default style.
  conn.exec("SET DateStyle TO 'ISO, MDY'");
  // Reaching this point means the DateStyle statement succeeded; had it failed, exec would have
  // thrown and the deleter would have closed the connection.
  return conn;
}

PgResult PgConnection::check(pg_result* raw) {
  // Wrapping the result first means PQclear runs even when this method throws.
  PgResult result(raw);
  const auto status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  // PGRES_COPY_IN is accepted so that copy_in's COPY ... FROM STDIN statement passes through here.
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY ||
      status == PGRES_COPY_IN) {
    return result;
  }
  // A null result or a dead connection becomes ConnectionError, using the result's message or else
  // the connection's; any other failure becomes DatabaseError carrying the SQLSTATE, or an empty
  // state if the server sent none.
  if (!raw || PQstatus(conn_.get()) == CONNECTION_BAD) {
    std::string message = raw ? trimmed(PQresultErrorMessage(raw)) : "";
    if (message.empty()) message = trimmed(PQerrorMessage(conn_.get()));
    throw ConnectionError("database connection lost: " + message);
  }
  const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  throw DatabaseError(trimmed(PQresultErrorMessage(raw)), state ? state : "");
}

PgResult PgConnection::exec(const std::string& sql) {
  if (!conn_) throw ConnectionError("database connection is closed");
  return check(PQexec(conn_.get(), sql.c_str()));
}

PgResult PgConnection::exec(const std::string& sql, const Params& params) {
  if (!conn_) throw ConnectionError("database connection is closed");
  // The protocol counts parameters in 16 bits. Null type and format arrays let the server infer
  // the types and send every value as text.
  if (params.size() > 65535) throw Error("a statement takes at most 65535 parameters");
  const auto pointers = params.pointers();
  return check(PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr, pointers.data(),
                            params.lengths(), nullptr, 0));
}

// Only hands the statement over; its result stays on the connection until receive reads it.
void PgConnection::send(const std::string& sql, const Params& params) {
  if (!conn_) throw ConnectionError("database connection is closed");
  if (params.size() > 65535) throw Error("a statement takes at most 65535 parameters");
  const auto pointers = params.pointers();
  if (PQsendQueryParams(conn_.get(), sql.c_str(), static_cast<int>(params.size()), nullptr, pointers.data(),
                        params.lengths(), nullptr, 0) != 1) {
    throw ConnectionError("database connection lost: " + trimmed(PQerrorMessage(conn_.get())));
  }
}

PgResult PgConnection::receive() {
  if (!conn_) throw ConnectionError("database connection is closed");
  pg_result* first = PQgetResult(conn_.get());
  // The connection is ready for the next statement only once every result has been read.
  while (pg_result* more = PQgetResult(conn_.get())) PQclear(more);
  // Without a prior send, PQgetResult returns null, and check turns that into ConnectionError.
  return check(first);
}

void PgConnection::copy_in(const std::string& copy_statement, std::string_view data) {
  check(PQexec(conn_.get(), copy_statement.c_str()));
  // Data goes out in 1 MiB pieces, so 2.5 MiB of text takes three PQputCopyData calls: 1, 1 and
  // 0.5 MiB.
  constexpr std::size_t chunk = 1 << 20;
  for (std::size_t at = 0; at < data.size(); at += chunk) {
    const auto n = std::min(chunk, data.size() - at);
    if (PQputCopyData(conn_.get(), data.data() + at, static_cast<int>(n)) != 1) {
      throw ConnectionError("COPY failed: " + trimmed(PQerrorMessage(conn_.get())));
    }
  }
  if (PQputCopyEnd(conn_.get(), nullptr) != 1) throw ConnectionError("COPY failed: " + trimmed(PQerrorMessage(conn_.get())));
  // The final status of the COPY, then the end of the command's results.
  while (pg_result* r = PQgetResult(conn_.get())) check(r);
}

bool PgConnection::ping() {
  if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK) return false;
  pg_result* r = PQexec(conn_.get(), "SELECT 1");
  const bool ok = r && PQresultStatus(r) == PGRES_TUPLES_OK;
  PQclear(r);
  // Status is checked again because a failed SELECT 1 can leave the connection marked bad.
  return ok && PQstatus(conn_.get()) == CONNECTION_OK;
}

bool PgConnection::is_broken() const { return !conn_ || PQstatus(conn_.get()) != CONNECTION_OK; }

bool PgConnection::is_idle() const { return conn_ && PQtransactionStatus(conn_.get()) == PQTRANS_IDLE; }

bool PgConnection::in_failed_or_open_transaction() const {
  if (!conn_) return false;
  const auto s = PQtransactionStatus(conn_.get());
  return s == PQTRANS_INTRANS || s == PQTRANS_INERROR;
}

int PgConnection::backend_pid() const { return conn_ ? PQbackendPID(conn_.get()) : 0; }

std::string quote_identifier(std::string_view name) {
  // Each double quote is doubled, so a"b becomes "a""b".
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string quote_literal(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace shared::db
