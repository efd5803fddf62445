#pragma once

// The stores' shared SQL made fit for PostgreSQL.

#include <string>
#include <string_view>

namespace tavrin::server {

struct PostgresSql {
  std::string sql;
  int params = 0;  // the highest parameter number used
};

// The statement with SQLite's `?` and `?N` placeholders written as PostgreSQL's `$N`; quoted text
// and identifiers are left alone.
PostgresSql ToPostgres(std::string_view sql);

}  // namespace tavrin::server
