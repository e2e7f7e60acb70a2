// The platform database's 26 record types, 13 enumerations and their registry.
//
//   #include "shared/db/models.hpp"
//   shared::db::create_tables();                              // what is missing, in one transaction
//   for (const Table* t : shared::db::Base::metadata()) ...   // the 26 table definitions
#pragma once

#include "shared/db/ddl.hpp"
#include "shared/db/enums.hpp"
#include "shared/db/records_core.hpp"
#include "shared/db/records_delivery.hpp"
#include "shared/db/records_operations.hpp"
#include "shared/db/session.hpp"
