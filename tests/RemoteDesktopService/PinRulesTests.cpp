// The PIN format and the uniform random PIN, without Qt.

#include <gtest/gtest.h>

#include <deque>

#include "App/RemoteDesktop/PinRules.h"

namespace veltrune::rd {
namespace {

TEST(PinRules, Format) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {{"000000", true}, {"123456", true},  {"12345", false},   {"1234567", false},
               {"12345a", false}, {"", false},      {"123456\n", false}, {" 123456", false},
               // full-width digits, and a digit followed by a combining mark
               {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", false},
               {"12345\xcc\x81", false}};
  for (const auto& c : cases) EXPECT_EQ(isValidPin(c.text), c.valid) << c.text;
}

TEST(PinRules, TrimsOnlySpacesAndTabs) {
  EXPECT_EQ(trimSpacesAndTabs(" \t123456\t "), "123456");
  EXPECT_EQ(trimSpacesAndTabs("123456\n"), "123456\n");
  EXPECT_EQ(trimSpacesAndTabs("\n123456"), "\n123456");
  EXPECT_EQ(trimSpacesAndTabs(" \t "), "");
  EXPECT_EQ(trimSpacesAndTabs("12 34"), "12 34");
}

TEST(PinRules, RandomPinRejectsTheWordsAModuloWouldFavour) {
  // 4294000000 is the first word past the last whole run of 10^6 values: drawn again.
  std::deque<std::uint32_t> words = {4294967295u, 4294000000u, 4293999999u, 7u, 1000000u};
  const RandomWords source = [&] {
    const std::uint32_t w = words.front();
    words.pop_front();
    return w;
  };
  EXPECT_EQ(randomPin(source), "999999");  // 4293999999 is the last accepted word
  EXPECT_EQ(randomPin(source), "000007");
  EXPECT_EQ(randomPin(source), "000000");
  EXPECT_TRUE(words.empty());
}

TEST(PinRules, TheSystemSourceGivesSixDigits) {
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(isValidPin(randomPin()));
}

}  // namespace
}  // namespace veltrune::rd
