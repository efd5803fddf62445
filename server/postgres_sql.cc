// Renumbers the SQLite-style `?` and `?N` placeholders as `$N`, skipping quoted text.
#include "server/postgres_sql.h"

#include <algorithm>
#include <cctype>

namespace tavrin::server {

PostgresSql ToPostgres(std::string_view sql) {
  PostgresSql out;
  out.sql.reserve(sql.size() + 16);
  char quote = 0;
  for (size_t i = 0; i < sql.size(); i++) {
    char ch = sql[i];
    if (quote != 0) {
      // A doubled quote inside is the quote character itself: leaving and re-entering is the same.
      if (ch == quote) quote = 0;
      out.sql += ch;
      continue;
    }
    if (ch == '\'' || ch == '"') {
      quote = ch;
      out.sql += ch;
      continue;
    }
    if (ch != '?') {
      out.sql += ch;
      continue;
    }
    size_t end = i + 1;
    while (end < sql.size() && std::isdigit(static_cast<unsigned char>(sql[end])) != 0) end++;
    // Like SQLite: `?N` is parameter N, a bare `?` the one after the highest so far.
    int n = end > i + 1 ? std::stoi(std::string(sql.substr(i + 1, end - i - 1))) : out.params + 1;
    out.params = std::max(out.params, n);
    out.sql += '$';
    out.sql += std::to_string(n);
    i = end - 1;
  }
  return out;
}

}  // namespace tavrin::server
