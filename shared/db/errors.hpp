// Errors of the database layer, one type per way a caller may want to react.
//
//   try { session.commit(); }
//   catch (const shared::db::DatabaseError& e) {
//     if (e.sqlstate() == "23505") ...  // unique violation; the transaction is already rolled back
//   }
//
// Texts never carry a password: connection URLs are redacted before they enter a message.
#pragma once

#include <stdexcept>
#include <string>

namespace shared::db {

// Base of every error raised by this layer.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `database_url` (or a URL given to an engine) is not a PostgreSQL connection URL.
class ConfigurationError : public Error {
 public:
  using Error::Error;
};

// The server refused or failed a statement. `sqlstate` is the five-character SQLSTATE code
// ("23505" unique violation, "23503" foreign key, "23502" not null, "22001" too long, ...),
// empty when the failure was not reported by the server.
class DatabaseError : public Error {
 public:
  DatabaseError(const std::string& message, std::string sqlstate)
      : Error(message), sqlstate_(std::move(sqlstate)) {}
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  // Class 23: a constraint of the schema refused the data.
  bool is_integrity_error() const noexcept { return sqlstate_.rfind("23", 0) == 0; }

 private:
  std::string sqlstate_;
};

// A connection could not be opened, or broke while in use.
class ConnectionError : public DatabaseError {
 public:
  explicit ConnectionError(const std::string& message) : DatabaseError(message, "08006") {}
};

// Every connection of the pool stayed in use for the whole pool time-out.
class PoolTimeoutError : public Error {
 public:
  using Error::Error;
};

// The mapping layer was used in a way it cannot serve: a relationship read on a record whose session
// is closed, a record that belongs to another session, a row that vanished under an update.
class UsageError : public Error {
 public:
  using Error::Error;
};

}  // namespace shared::db
