// Placeholder numbering in the PostgreSQL rewrite, and quoted text left alone.
#include "server/postgres_sql.h"

#include <gtest/gtest.h>

namespace tavrin::server {
namespace {

TEST(ToPostgresTest, PlaceholdersAreNumberedAsSqliteNumbersThem) {
  struct Case {
    const char* sql;
    const char* want;
    int params;
  };
  const Case cases[] = {
      {"SELECT 1", "SELECT 1", 0},
      {"SELECT a FROM t WHERE b = ? AND c = ?", "SELECT a FROM t WHERE b = $1 AND c = $2", 2},
      {"SELECT f.owner_id = ?2 FROM f WHERE f.id = ?1 AND s.user_id = ?2",
       "SELECT f.owner_id = $2 FROM f WHERE f.id = $1 AND s.user_id = $2", 2},
      // A bare ? after ?N is the next number after the highest so far.
      {"VALUES (?3, ?, ?1)", "VALUES ($3, $4, $1)", 4},
      {"WHERE kind = 'why?' AND x = ?", "WHERE kind = 'why?' AND x = $1", 1},
      {"WHERE a = 'it''s ?' AND \"odd?\" = ?", "WHERE a = 'it''s ?' AND \"odd?\" = $1", 1},
  };
  for (const auto& c : cases) {
    PostgresSql got = ToPostgres(c.sql);
    EXPECT_EQ(got.sql, c.want) << c.sql;
    EXPECT_EQ(got.params, c.params) << c.sql;
  }
}

}  // namespace
}  // namespace tavrin::server
