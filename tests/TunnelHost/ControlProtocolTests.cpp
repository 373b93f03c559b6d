/*
 * Pins down the control channel's wire rules from both sides: what encodes must decode to the same
 * value, and malformed input must come back as an empty result or a reason, never as a half-read
 * one. The tests walk from the outside in, from base64 text through the length-prefixed frame to
 * the JSON for status and profiles. Most are tables of cases, with the failing input streamed into
 * the message.
 */
#include <gtest/gtest.h>

#include "Platform/Tunnel/ControlProtocol.h"

namespace veltrune::platform::control {
namespace {

TEST(ControlProtocol, Base64RoundTripsAndRejectsDamagedText) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  };
  // One byte needs two padding signs, two bytes need one, three need none. The last row has a zero
  // byte inside and yields both '/' and '+', the two alphabet characters that are not letters or
  // digits.
  const Case cases[] = {{{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xff, 0x00, 0xfe, 0x80}, "/wD+gA=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Encode(c.bytes), c.text);
    EXPECT_EQ(base64Decode(c.text), c.bytes) << c.text;
  }
  // In order: padding left out, too much padding, data after padding, characters outside the
  // alphabet, a trailing newline, padding in front.
  for (const char* bad : {"Zg", "Z===", "Zg=a", "@@@@", "Zm9v\n", "=Zm9"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

TEST(ControlProtocol, FramesCarryABigEndianLengthCappedAtTheLimit) {
  auto frame = encodeFrame(nlohmann::json{{"a", 1}});
  ASSERT_TRUE(frame);
  // The explicit size 4 is needed: built from the literal alone, the string would end at its first
  // zero byte and be empty. The body {"a":1} is 7 bytes long.
  EXPECT_EQ(frame->substr(0, 4), std::string("\0\0\0\x07", 4));
  EXPECT_EQ(frame->substr(4), R"({"a":1})");

  // Read big-endian these are 65536 and 65537, so the limit itself is still accepted and one byte
  // more is not.
  const std::uint8_t atLimit[4] = {0x00, 0x01, 0x00, 0x00};
  const std::uint8_t aboveLimit[4] = {0x00, 0x01, 0x00, 0x01};
  const std::uint8_t huge[4] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(decodeLength(std::span<const std::uint8_t, 4>(atLimit)), kMaxMessageSize);
  EXPECT_FALSE(decodeLength(std::span<const std::uint8_t, 4>(aboveLimit)));
  EXPECT_FALSE(decodeLength(std::span<const std::uint8_t, 4>(huge)));
  // The two quotes JSON puts around the string push the body over the limit by two bytes.
  EXPECT_FALSE(encodeFrame(nlohmann::json(std::string(kMaxMessageSize, 'x'))));
}

// What the daemon says of itself in "status": strict on types, silent members default.
TEST(ControlProtocol, DaemonStatusReadsItsMembersStrictly) {
  // An expected nullopt means the whole result is refused: a wrong type, a missing status or the
  // status number 6 is not replaced by a default.
  struct Case {
    const char* result;
    std::optional<DaemonStatus> expected;
  } cases[] = {
      {R"({"status":3,"interface":"vtrun0","programReplaced":true})", DaemonStatus{TunnelStatus::connected, "vtrun0", true}},
      {R"({"status":1})", DaemonStatus{TunnelStatus::disconnected, "", false}},
      {R"({"status":1,"interface":7})", std::nullopt},
      {R"({"status":1,"programReplaced":"yes"})", std::nullopt},
      {R"({"interface":"vtun0"})", std::nullopt},
      {R"({"status":6,"interface":"vtun0"})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(daemonStatusFromResult(nlohmann::json::parse(c.result)), c.expected) << c.result;
}

TEST(ControlProtocol, ProfilesDecodeStrictlyAndDropTheirSecretsForThePeer) {
  TunnelProfile profile{"Quorlane", "10.0.0.1", "username", true, {{"identity", "t"}, {"cipher", "c"}, {"internalIP", "10.66.0.2"}, {"serverPort", 443}}};
  auto decoded = profileFromJson(toJson(profile));
  ASSERT_TRUE(std::holds_alternative<TunnelProfile>(decoded));
  EXPECT_EQ(std::get<TunnelProfile>(decoded), profile);
  auto shown = withoutSecrets(profile).providerConfiguration;
  EXPECT_EQ(shown, (nlohmann::json{{"internalIP", "10.66.0.2"}, {"serverPort", 443}}));

  // A member set to null is refused just like one left out.
  for (const char* member : {"localizedDescription", "serverAddress", "username", "enabled", "providerConfiguration"}) {
    auto json = toJson(profile);
    json.erase(member);
    EXPECT_TRUE(std::holds_alternative<std::string>(profileFromJson(json))) << member;
    json[member] = nullptr;
    EXPECT_TRUE(std::holds_alternative<std::string>(profileFromJson(json))) << member;
  }
  auto nested = toJson(profile);
  // The provider configuration takes flat values only, so an array inside it is refused.
  nested["providerConfiguration"]["routes"] = nlohmann::json::array();
  auto why = profileFromJson(nested);
  ASSERT_TRUE(std::holds_alternative<std::string>(why));
  EXPECT_EQ(std::get<std::string>(why).find("identity"), std::string::npos);  // names the key, never a value
}

}  // namespace
}  // namespace veltrune::platform::control
