// Database URLs: which ones name a PostgreSQL database, the form libpq reads, and the form for logs.
//
//   shared::db::check_database_url(settings.database_url);   // throws ConfigurationError otherwise
//   log->info("connecting to {}", shared::db::redact_database_url(url));
//
// Accepted: postgresql://..., postgres://..., and the driver-qualified form other services of the
// platform write in shared settings (postgresql+psycopg2://...), which names the same database.
#pragma once

#include <string>
#include <string_view>

namespace shared::db {

// Throws ConfigurationError (with the URL redacted) unless `url` is a PostgreSQL connection URL
// that libpq can read.
void check_database_url(std::string_view url);

// `url` with a driver qualifier removed ("postgresql+psycopg2://" becomes "postgresql://").
std::string libpq_form(std::string_view url);

// `url` with the password of its user-info and any password=... query parameter replaced by "***".
std::string redact_database_url(std::string_view url);

}  // namespace shared::db
