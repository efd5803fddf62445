// JSON encoding byte for byte, parse errors, member reads with fallbacks, and RFC 3339 times.
#include "base/json.h"

#include <gtest/gtest.h>

namespace tavrin::base {
namespace {

TEST(EncodeJSONTest, EscapesHtmlAndSeparatorsAndPrintsShortestNumbers) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {Json::parse(R"({"b":1,"a":[true,null],"C":"x"})"), R"({"C":"x","a":[true,null],"b":1})"},
      {Json("<a href='x'>&</a>"), R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {Json("quote\" back\\ nl\n tab\t ctl\x01"), R"("quote\" back\\ nl\n tab\t ctl\u0001")"},
      {Json("ok \xe2\x80\xa8 \xe2\x80\xa9"), R"("ok \u2028 \u2029")"},
      {Json("bad \xff byte"), R"("bad \ufffd byte")"},
      {Json("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {Json(100.0), "100"},
      {Json(99.5), "99.5"},
      {Json(0.1), "0.1"},
      {Json(1e21), "1e+21"},
      {Json(1e-7), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(-0.0), "0"},
      {Json(-3), "-3"},
      {Json::array(), "[]"},
      {Json::object(), "{}"},
      {Json(nullptr), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeJSON(c.in), c.want) << c.in.dump();
}

TEST(EncodeJSONTest, RecordsKeepDeclarationOrderAndOmitEmpty) {
  OrderedJson record;
  record["name"] = "Mac";
  SetIfNotEmpty(record, "device_id", "");
  SetIfNotEmpty(record, "os", "darwin");
  record["devices"] = nullptr;
  EXPECT_EQ(EncodeJSON(record), R"({"name":"Mac","os":"darwin","devices":null})");
}

TEST(EncodeJSONTest, IndentedFormUsesTwoSpaces) {
  OrderedJson record;
  record["api_key"] = "k";
  record["device_id"] = "D";
  EXPECT_EQ(EncodeJSONIndent(record), "{\n  \"api_key\": \"k\",\n  \"device_id\": \"D\"\n}");
  EXPECT_EQ(EncodeJSONIndent(OrderedJson::object()), "{}");
}

TEST(ParseJSONTest, ReportsErrorsAsValues) {
  EXPECT_TRUE(ParseJSON(R"({"a":1})").ok());
  EXPECT_FALSE(ParseJSON("{broken").ok());
  EXPECT_FALSE(ParseJSON("").ok());
}

TEST(MemberReadTest, FallsBackOnMissingOrWrongType) {
  Json j = Json::parse(R"({"s":"v","n":1,"b":true})");
  EXPECT_EQ(StringOr(j, "s"), "v");
  EXPECT_EQ(StringOr(j, "n", "d"), "d");
  EXPECT_EQ(StringOr(Json::array(), "s", "d"), "d");
  EXPECT_TRUE(BoolOr(j, "b"));
  EXPECT_FALSE(BoolOr(j, "s"));
}

TEST(RFC3339Test, FormatsFractionsOnlyWhenPresentAndOffsets) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(1700000000)};
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339(t + milliseconds(500)), "2023-11-14T22:13:20.5Z");
  EXPECT_EQ(FormatRFC3339(t + nanoseconds(123456789)), "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(FormatRFC3339(t, 3600), "2023-11-14T23:13:20+01:00");
  EXPECT_EQ(FormatRFC3339(t, -(5 * 3600 + 30 * 60)), "2023-11-14T16:43:20-05:30");
}

TEST(RFC3339Test, ParsesWhatItFormatsAndRejectsJunk) {
  using namespace std::chrono;
  system_clock::time_point t{seconds(1700000000) + milliseconds(250)};
  for (int offset : {0, 3600, -19800}) {
    auto parsed = ParseRFC3339(FormatRFC3339(t, offset));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(*parsed, t);
  }
  for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20Zx",
                          "2023-11-14T22:13:20."}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

// Years the nanosecond clock cannot hold used to overflow it; they are refused, the edges kept.
TEST(RFC3339Test, RefusesYearsTheClockCannotHold) {
  for (const char* far : {"4052-12-14T11:20:00Z", "9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00Z",
                          "1600-01-01T00:00:00+01:00", "2262-12-31T00:00:00Z"}) {
    auto parsed = ParseRFC3339(far);
    ASSERT_FALSE(parsed.ok()) << far;
    EXPECT_NE(parsed.error().message().find("out of range"), std::string::npos) << parsed.error().message();
  }
  for (const char* near : {"1700-01-01T00:00:00Z", "2261-12-31T23:59:59.5Z"}) {
    auto parsed = ParseRFC3339(near);
    ASSERT_TRUE(parsed.ok()) << near;
    EXPECT_EQ(FormatRFC3339(*parsed), near);
  }
}

}  // namespace
}  // namespace tavrin::base
