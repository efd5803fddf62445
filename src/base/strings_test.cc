// Quoting, AppleScript quoting and duration formatting.
#include "base/strings.h"

#include <gtest/gtest.h>

namespace tavrin::base {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, EscapesQuotesControlsAndInvalidBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"tab\tnew\nline\r", R"("tab\tnew\nline\r")"},
      {std::string("nul\0bell\a", 9), R"("nul\x00bell\a")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},  // printable UTF-8 stays
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(AppleScriptQuoteTest, EscapesOnlyBackslashAndDoubleQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"/Users/me/Tavrin", R"("/Users/me/Tavrin")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\\dir\\")"},  // a trailing backslash must not escape the closing quote
      {"caf\xc3\xa9\tline", "\"caf\xc3\xa9\tline\""},
  };
  for (const auto& c : cases) EXPECT_EQ(AppleScriptQuote(c.in), c.want) << c.in;
}

TEST(FormatDurationTest, UsesTheLargestUnitsWithoutTrailingZeros) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},    {1ns, "1ns"},      {1500ns, "1.5µs"}, {500ms, "500ms"}, {1500us, "1.5ms"},
      {5s, "5s"},     {1500ms, "1.5s"},  {120s, "2m0s"},    {180s, "3m0s"},   {300s, "5m0s"},
      {4h, "4h0m0s"}, {3661s, "1h1m1s"}, {-5s, "-5s"},      {10ms, "10ms"},   {90500ms, "1m30.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace tavrin::base
