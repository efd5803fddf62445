// Random bytes of the asked length and fresh each time, and hex both ways.
#include "base/random.h"

#include <gtest/gtest.h>

namespace tavrin::base {
namespace {

TEST(RandomTest, GivesTheAskedLengthAndFreshBytes) {
  for (size_t n : {0u, 1u, 32u, 100000u}) {
    auto bytes = RandomBytes(n);
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    EXPECT_EQ(bytes->size(), n);
  }
  auto a = RandomBytes(32);
  auto b = RandomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, std::string(32, '\0'));
}

TEST(RandomTest, HexEncodeIsLowercaseTwoDigitsAByte) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(HexEncode("Az"), "417a");
}

TEST(RandomTest, HexDecodeTakesBothCasesAndRefusesAnythingElse) {
  EXPECT_EQ(HexDecode(""), "");
  EXPECT_EQ(HexDecode("000fA0Ff"), std::string("\x00\x0f\xa0\xff", 4));
  const std::string bytes = *RandomBytes(64);
  EXPECT_EQ(HexDecode(HexEncode(bytes)), bytes);
  for (const char* bad : {"0", "abc", "0g", "g0", " 00", "00 ", "0x00"}) {
    EXPECT_EQ(HexDecode(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tavrin::base
