/*
 * Checks the JSON form of log records in both directions. Records are encoded, the raw JSON is
 * inspected for its short keys, and the same bytes are decoded and compared with the input.
 * Malformed replies must yield no value at all, and the exception from converting a single record
 * must not echo its input.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Shared/TunnelLog.h"

namespace veltrune::TunnelLog {
namespace {

TEST(RecordJson, roundTripKeepsEveryField) {
  // The second sequence number is 2^64 - 1, so a pass through a signed or floating type would
  // change it.
  const std::vector<Record> records = {
      {1, 1765880000.25, 0, "first"},
      {18446744073709551615ull, 0.0, 2, "日志级别改为 DEBUG \"quoted\"\n"},
  };
  const std::string bytes = encodeRecords(records);
  const auto json = nlohmann::json::parse(bytes);
  // Stops the test on a wrong size, because indexing a const array with [] is unchecked.
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0].size(), 4u);
  EXPECT_EQ(json[0]["s"], 1);
  EXPECT_EQ(json[0]["l"], 0);
  EXPECT_EQ(decodeRecords(bytes), records);
  EXPECT_EQ(encodeRecords({}), "[]");
  // An empty array decodes to an engaged, empty list, which differs from the empty optional of a
  // failed decode.
  EXPECT_EQ(decodeRecords("[]"), std::vector<Record>{});
}

TEST(RecordJson, strictDecoding) {
  struct Case {
    const char* json;
    bool decodes;
  };
  // The level 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {R"([{"s":1,"t":2.5,"l":1,"m":"x"}])", true},
      {R"([{"s":1,"t":2,"l":1,"m":"x","extra":[1]}])", true},  // integer time, unknown member
      {R"([{"s":18446744073709551615,"t":0,"l":-1,"m":""}])", true},
      {R"([{"t":2.5,"l":1,"m":"x"}])", false},                // missing s
      {R"([{"s":1,"t":2.5,"l":1,"m":null}])", false},         // null m
      {R"([{"s":1,"t":null,"l":1,"m":"x"}])", false},
      {R"([{"s":-1,"t":2.5,"l":1,"m":"x"}])", false},         // negative sequence
      {R"([{"s":1.5,"t":2.5,"l":1,"m":"x"}])", false},        // fraction
      {R"([{"s":"1","t":2.5,"l":1,"m":"x"}])", false},        // number as string
      {R"([{"s":1,"t":"2.5","l":1,"m":"x"}])", false},
      {R"([{"s":1,"t":2.5,"l":1.0,"m":"x"}])", false},
      {R"([{"s":1,"t":2.5,"l":9223372036854775808,"m":"x"}])", false},
      {R"([{"s":1,"t":2.5,"l":true,"m":"x"}])", false},
      {R"([{"s":1,"t":2.5,"l":1,"m":5}])", false},
      {R"([{"s":1,"t":2.5,"l":1,"m":"x"}, 3])", false},       // one bad element spoils the reply
      {R"({"s":1,"t":2.5,"l":1,"m":"x"})", false},            // not an array
      {R"([{"s":1,"t":2.5,"l":1,"m":"x"})", false},           // truncated
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeRecords(c.json).has_value(), c.decodes) << c.json;
}

TEST(RecordJson, decodeErrorDoesNotQuoteTheInput) {
  const auto json = nlohmann::json::parse(R"({"s":"secret-token-123","t":1,"l":1,"m":"x"})");
  try {
    (void)json.get<Record>();
    // Reached only if get() did not throw; an exception of another type escapes the catch and also
    // fails the test.
    FAIL() << "decoded a string sequence number";
  } catch (const RecordDecodeError& e) {
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace veltrune::TunnelLog
