// Byte primitives, every message and input event as bytes on the wire, the refused bodies, and
// the key tables.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "App/RemoteDesktop/KeyCodes.h"
#include "App/RemoteDesktop/Protocol.h"
#include "App/RemoteDesktop/Wire.h"

namespace veltrune::rd {
namespace {

// "06 00 0A" -> bytes; spaces are ignored.
Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (const char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- primitives ----

TEST(ByteWriter, FieldsAreBigEndian) {
  ByteWriter w;
  w.u16(0x1234);
  w.u64(1);
  w.i64(-1);
  w.f32(1.0f);
  w.string("");
  w.u32(0xA1B2C3D4);
  w.u8(7);
  EXPECT_EQ(w.data(), hex("12 34  00 00 00 00 00 00 00 01  FF FF FF FF FF FF FF FF  3F 80 00 00  00 00 00 00"
                          "A1 B2 C3 D4  07"));
}

TEST(ByteReader, ReadsWhatTheWriterWrote) {
  ByteWriter w;
  w.u8(0xFE);
  w.u16(0xBEEF);
  w.u32(0xDEADBEEF);
  w.u64(0x0102030405060708);
  w.i64(std::numeric_limits<std::int64_t>::min());
  w.f32(-2.5f);
  w.bytes(hex("00 01 02"));
  w.string("远程 desktop");
  ByteReader r(w.data());
  EXPECT_EQ(r.u8(), 0xFE);
  EXPECT_EQ(r.u16(), 0xBEEF);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0x0102030405060708u);
  EXPECT_EQ(r.i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.f32(), -2.5f);
  EXPECT_EQ(r.bytes(), hex("00 01 02"));
  EXPECT_EQ(r.string(), "远程 desktop");
  EXPECT_EQ(r.remaining(), 0u);
  EXPECT_THROW(r.u8(), WireError);
}

TEST(ByteReader, ShortFixedReadLeavesOffset) {
  const Bytes b = hex("01 02 03");
  ByteReader r(b);
  EXPECT_THROW(r.u32(), WireError);
  EXPECT_EQ(r.offset(), 0u);
  EXPECT_EQ(r.u8(), 1);
  const Bytes seven = hex("01 02 03 04 05 06 07");
  ByteReader r8(seven);
  EXPECT_THROW(r8.u64(), WireError);
  EXPECT_EQ(r8.offset(), 0u);
}

TEST(ByteReader, ShortByteStringConsumesOnlyItsCount) {
  const Bytes b = hex("00 00 00 05 41 42");
  ByteReader r(b);
  try {
    r.bytes();
    FAIL();
  } catch (const WireError& e) {
    EXPECT_EQ(e.kind(), WireError::Kind::truncated);
  }
  EXPECT_EQ(r.offset(), 4u);
}

TEST(ByteReader, HugeCountOnShortBufferThrowsWithoutAllocating) {
  // 4 GiB announced, 2 bytes present: refused by the bounds check, before any copy.
  const Bytes b = hex("FF FF FF FF 41 42");
  ByteReader r(b);
  EXPECT_THROW(r.bytes(), WireError);
}

TEST(ByteReader, SliceReadsOnlyItsOwnBytes) {
  const Bytes all = hex("AA 00 00 00 02 BB CC");
  ByteReader r(std::span<const std::uint8_t>(all).subspan(1, 5));
  EXPECT_EQ(r.u32(), 2u);
  EXPECT_EQ(r.u8(), 0xBB);
  EXPECT_THROW(r.u8(), WireError);
}

struct Utf8Case {
  const char* name;
  Bytes bytes;
  bool valid;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, StrictDecoding) {
  const auto& c = GetParam();
  ByteWriter w;
  w.bytes(c.bytes);
  ByteReader r(w.data());
  if (c.valid) {
    EXPECT_EQ(r.string(), std::string(c.bytes.begin(), c.bytes.end()));
  } else {
    try {
      r.string();
      FAIL() << "accepted";
    } catch (const WireError& e) {
      EXPECT_EQ(e.kind(), WireError::Kind::invalidString);
      EXPECT_EQ(r.remaining(), 0u);  // the bytes stay consumed
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Test,
    ::testing::Values(Utf8Case{"Empty", {}, true}, Utf8Case{"Ascii", ascii("abc"), true},
                      Utf8Case{"Chinese", hex("E8 BF 9C E7 A8 8B"), true},
                      Utf8Case{"FourByte", hex("F0 9F 98 80"), true},
                      Utf8Case{"MaxScalar", hex("F4 8F BF BF"), true},
                      Utf8Case{"BadContinuation", hex("C3 28"), false},
                      Utf8Case{"LoneContinuation", hex("80"), false},
                      Utf8Case{"OverlongSlash", hex("C0 AF"), false},
                      Utf8Case{"OverlongThree", hex("E0 80 AF"), false},
                      Utf8Case{"Surrogate", hex("ED A0 80"), false},
                      Utf8Case{"AboveMax", hex("F4 90 80 80"), false},
                      Utf8Case{"CutShort", hex("E8 BF"), false},
                      Utf8Case{"F5Lead", hex("F5 80 80 80"), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WireError, Descriptions) {
  EXPECT_EQ(WireError::invalidOpcode(0).description(), "unknown opcode 0");
  EXPECT_EQ(WireError::invalidOpcode(255).description(), "unknown opcode 255");
  EXPECT_EQ(WireError::frameTooLarge(16777217).description(), "frame too large (16777217 bytes)");
  EXPECT_EQ(WireError::truncated().description(), "truncated payload");
  EXPECT_EQ(WireError::invalidString().description(), "invalid utf8 string");
  EXPECT_STREQ(WireError::truncated().what(), "truncated payload");
}

// ---- messages: one table, encoded and decoded ----

struct MessageCase {
  const char* name;
  Message message;
  Bytes body;
};

class MessageBytesTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageBytesTest, Encodes) { EXPECT_EQ(GetParam().message.encode(), GetParam().body); }

TEST_P(MessageBytesTest, Decodes) { EXPECT_EQ(Message::decode(GetParam().body), GetParam().message); }

TEST_P(MessageBytesTest, EveryShorterBodyIsTruncated) {
  const Bytes& body = GetParam().body;
  for (std::size_t n = 0; n < body.size(); ++n) {
    // A hello may legitimately end after its name; those prefixes decode.
    const Bytes cut(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(n));
    try {
      const Message m = Message::decode(cut);
      EXPECT_TRUE(std::holds_alternative<Hello>(m.value)) << "prefix of " << n << " bytes decoded";
    } catch (const WireError& e) {
      EXPECT_EQ(e.kind(), WireError::Kind::truncated) << n;
    }
  }
}

const MessageCase kMessages[] = {
    {"HelloNoSizes", Message{Hello{2, "123456", "Mac"}},
     concat({hex("01 02 00 00 00 06"), ascii("123456"), hex("00 00 00 03"), ascii("Mac")})},
    {"HelloHeightOnly", Message{Hello{2, "000001", "", 0, 1080}},
     concat({hex("01 02 00 00 00 06"), ascii("000001"), hex("00 00 00 00  00 00 00 00 00 00 04 38")})},
    {"HelloBothSizes", Message{Hello{2, "", "工作站", 1920, 1080}},
     concat({hex("01 02 00 00 00 00 00 00 00 09 E5 B7 A5 E4 BD 9C E7 AB 99 00 00 07 80 00 00 04 38")})},
    {"HelloAckAccepted", Message{HelloAck{true, {2880, 1800, 1440, 900}, "ok"}},
     hex("02 01 00 00 0B 40 00 00 07 08 00 00 05 A0 00 00 03 84 00 00 00 02 6F 6B")},
    {"HelloAckRefused", Message{HelloAck{false, {}, ""}},
     hex("02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")},
    {"HelloAckMaxScreen", Message{HelloAck{true, {4294967295u, 1, 2, 3}, ""}},
     hex("02 01 FF FF FF FF 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00 00")},
    {"VideoConfig", Message{VideoConfig{hex("67 64 00 1F"), hex("68 EE 3C 80"), 1920, 1080}},
     hex("03 00 00 00 04 67 64 00 1F 00 00 00 04 68 EE 3C 80 00 00 07 80 00 00 04 38")},
    {"VideoFrameKey", Message{VideoFrame{true, 1'000'000'000, hex("00 00 00 02 65 88")}},
     hex("04 01 00 00 00 00 3B 9A CA 00 00 00 00 06 00 00 00 02 65 88")},
    {"VideoFrameNegativePts", Message{VideoFrame{false, -2, {}}},
     hex("04 00 FF FF FF FF FF FF FF FE 00 00 00 00")},
    {"InputMouseMove", Message{Input{{MouseMove{0.5f, 1.0f}}}}, hex("05 00 3F 00 00 00 3F 80 00 00")},
    {"InputMouseDownLeft", Message{Input{{MouseDown{MouseButton::left, 0.0f, 0.25f}}}},
     hex("05 01 00 00 00 00 00 3E 80 00 00")},
    {"InputMouseDownMiddle", Message{Input{{MouseDown{MouseButton::middle, 1.0f, 0.0f}}}},
     hex("05 01 02 3F 80 00 00 00 00 00 00")},
    {"InputMouseUpRight", Message{Input{{MouseUp{MouseButton::right, 0.5f, 0.5f}}}},
     hex("05 02 01 3F 00 00 00 3F 00 00 00")},
    {"InputScroll", Message{Input{{Scroll{0.5f, 0.5f, -30.0f, 2.5f}}}},
     hex("05 03 3F 00 00 00 3F 00 00 00 C1 F0 00 00 40 20 00 00")},
    {"InputKeyDownRepeat", Message{Input{{KeyDown{6, KeyModifiers{KeyModifiers::meta}, true}}}},
     hex("05 04 00 06 00 00 00 00 00 00 00 08 01")},
    {"InputKeyDown", Message{Input{{KeyDown{224, KeyModifiers{3}, false}}}},
     hex("05 04 00 E0 00 00 00 00 00 00 00 03 00")},
    {"InputKeyUp", Message{Input{{KeyUp{40, KeyModifiers{0}}}}}, hex("05 05 00 28 00 00 00 00 00 00 00 00")},
    {"InputFlagsChanged", Message{Input{{FlagsChanged{KeyModifiers{0x3F}}}}},
     hex("05 06 00 00 00 00 00 00 00 3F")},
    {"Ping", Message{Ping{1}}, hex("06 00 00 00 00 00 00 00 01")},
    {"Pong", Message{Pong{0x7FFFFFFFFFFFFFFF}}, hex("07 7F FF FF FF FF FF FF FF")},
    {"ByeViewerClosed", Message{Bye{"viewer closed"}},
     hex("08 00 00 00 0D 76 69 65 77 65 72 20 63 6C 6F 73 65 64")},
    {"ByeEmpty", Message{Bye{""}}, hex("08 00 00 00 00")},
};

INSTANTIATE_TEST_SUITE_P(Messages, MessageBytesTest, ::testing::ValuesIn(kMessages),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- bodies decoded leniently, as the protocol wants ----

struct LenientCase {
  const char* name;
  Bytes body;
  Message message;
};

class LenientDecodeTest : public ::testing::TestWithParam<LenientCase> {};

TEST_P(LenientDecodeTest, Decodes) { EXPECT_EQ(Message::decode(GetParam().body), GetParam().message); }

const LenientCase kLenient[] = {
    {"HelloFiveExtraBytesIgnored",
     concat({hex("01 02 00 00 00 01"), ascii("1"), hex("00 00 00 00 AA BB CC DD EE")}),
     Message{Hello{2, "1", ""}}},
    {"HelloTrailingAfterSizes",
     concat({hex("01 02 00 00 00 00 00 00 00 00 00 00 00 10 00 00 00 20 FF")}),
     Message{Hello{2, "", "", 16, 32}}},
    {"AckAcceptedByteTwo", hex("02 02 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 00"),
     Message{HelloAck{true, {1, 1, 1, 1}, ""}}},
    {"KeyframeByteNonZero", hex("04 80 00 00 00 00 00 00 00 00 00 00 00 00"), Message{VideoFrame{true, 0, {}}}},
    {"RepeatByteNonZero", hex("05 04 00 04 00 00 00 00 00 00 00 00 FF"), Message{Input{{KeyDown{4, {}, true}}}}},
    {"ButtonFiveIsLeft", hex("05 01 05 3F 00 00 00 3F 00 00 00"),
     Message{Input{{MouseDown{MouseButton::left, 0.5f, 0.5f}}}}},
    {"ButtonFFIsLeft", hex("05 02 FF 00 00 00 00 00 00 00 00"), Message{Input{{MouseUp{MouseButton::left, 0, 0}}}}},
    {"PongTrailingIgnored", hex("07 00 00 00 00 00 00 00 05 01 02 03"), Message{Pong{5}}},
    // Non-finite positions and scroll amounts read as 0.
    {"NaNMove", hex("05 00 7F C0 00 00 3F 00 00 00"), Message{Input{{MouseMove{0.0f, 0.5f}}}}},
    {"InfinityClick", hex("05 01 00 7F 80 00 00 FF 80 00 00"),
     Message{Input{{MouseDown{MouseButton::left, 0.0f, 0.0f}}}}},
    {"NaNScroll", hex("05 03 3F 00 00 00 3F 00 00 00 7F C0 00 01 FF 80 00 00"),
     Message{Input{{Scroll{0.5f, 0.5f, 0.0f, 0.0f}}}}},
};

INSTANTIATE_TEST_SUITE_P(Bodies, LenientDecodeTest, ::testing::ValuesIn(kLenient),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- refused bodies ----

struct RefusedCase {
  const char* name;
  Bytes body;
  WireError error;
};

class RefusedBodyTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedBodyTest, Throws) {
  try {
    Message::decode(GetParam().body);
    FAIL() << "decoded";
  } catch (const WireError& e) {
    EXPECT_EQ(e, GetParam().error) << e.description();
  }
}

const RefusedCase kRefused[] = {
    {"Empty", {}, WireError::truncated()},
    {"OpcodeZero", hex("00"), WireError::invalidOpcode(0)},
    {"OpcodeNine", hex("09"), WireError::invalidOpcode(9)},
    {"OpcodeFF", hex("FF 00 00"), WireError::invalidOpcode(255)},
    {"HelloAlone", hex("01"), WireError::truncated()},
    {"HelloBadPin", hex("01 02 00 00 00 02 C3 28 00 00 00 00"), WireError::invalidString()},
    {"ByeBadReason", hex("08 00 00 00 01 FF"), WireError::invalidString()},
    {"AckBadNote", hex("02 01 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 01 00 00 00 01 C0"),
     WireError::invalidString()},
    {"InputTypeSeven", hex("05 07"), WireError::invalidOpcode(7)},
    {"InputNoType", hex("05"), WireError::truncated()},
    {"VideoFramePayloadShort", hex("04 01 00 00 00 00 00 00 00 00 00 00 00 10 00 00"), WireError::truncated()},
    {"VideoFrameHugeCount", hex("04 01 00 00 00 00 00 00 00 00 FF FF FF FF 00"), WireError::truncated()},
    {"VideoConfigNoSize", hex("03 00 00 00 00 00 00 00 00 00 00 07 80"), WireError::truncated()},
    {"PingShort", hex("06 00 00 00 00 00 00 00"), WireError::truncated()},
};

INSTANTIATE_TEST_SUITE_P(Bodies, RefusedBodyTest, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Message, FramesBuiltByHandMatchTheEncoder) {
  ByteWriter bye(128);
  bye.u8(8);
  bye.string("viewer closed");
  EXPECT_EQ(bye.data(), Message{Bye{"viewer closed"}}.encode());

  const InputEvent event{Scroll{0.1f, 0.9f, 1.0f, -1.0f}};
  ByteWriter input(128);
  input.u8(5);
  event.encode(input);
  EXPECT_EQ(input.data(), Message{Input{event}}.encode());
}

TEST(Protocol, Constants) {
  EXPECT_EQ(TavrelleProtocol::version, 2);
  EXPECT_EQ(TavrelleProtocol::defaultPort, 47801);
  EXPECT_EQ(TavrelleProtocol::maxFrameBytes, 16777216u);
  EXPECT_EQ(mouseButtonFromRaw(2), MouseButton::middle);
  EXPECT_FALSE(mouseButtonFromRaw(3).has_value());
}

// ---- keys ----

TEST(HIDKeyboard, MacTable) {
  EXPECT_EQ(HIDKeyboard::usageForMacVirtualKey(0), 4);
  EXPECT_EQ(HIDKeyboard::usageForMacVirtualKey(36), 40);
  EXPECT_FALSE(HIDKeyboard::usageForMacVirtualKey(95));
  EXPECT_FALSE(HIDKeyboard::usageForMacVirtualKey(0xFFFF));
  EXPECT_EQ(HIDKeyboard::macVirtualKeyForUsage(224), 59);
  EXPECT_FALSE(HIDKeyboard::macVirtualKeyForUsage(0));
  EXPECT_FALSE(HIDKeyboard::macVirtualKeyForUsage(50));
  for (const KeyPair& p : HIDKeyboard::allPairs())
    EXPECT_EQ(HIDKeyboard::macVirtualKeyForUsage(*HIDKeyboard::usageForMacVirtualKey(p.code)), p.code);
}

TEST(HIDKeyboard, LinuxTableCoversTheSameUsages) {
  std::set<std::uint16_t> mac, onLinux, codes;
  for (const KeyPair& p : HIDKeyboard::allPairs()) mac.insert(p.usage);
  for (const KeyPair& p : HIDKeyboard::linuxPairs()) {
    onLinux.insert(p.usage);
    codes.insert(p.code);
    EXPECT_EQ(HIDKeyboard::evdevKeyForUsage(*HIDKeyboard::usageForEvdevKey(p.code)), p.code);
  }
  EXPECT_EQ(mac.size(), 114u);
  EXPECT_EQ(codes.size(), 114u);
  EXPECT_EQ(mac, onLinux);
}

TEST(HIDKeyboard, LinuxKeys) {
  struct Case {
    std::uint32_t xKeycode;
    std::uint16_t usage;
  };
  // X keycodes as an X server with the evdev rules reports them.
  const Case cases[] = {{38, 4} /* a */,      {54, 6} /* c */,       {36, 40} /* Return */,
                        {9, 41} /* Escape */, {23, 43} /* Tab */,    {65, 44} /* space */,
                        {37, 224} /* Control_L */, {50, 225} /* Shift_L */, {64, 226} /* Alt_L */,
                        {133, 227} /* Super_L */,  {108, 230} /* Alt_R */,  {111, 82} /* Up */,
                        {119, 76} /* Delete */,    {104, 88} /* KP_Enter */, {95, 68} /* F11 */,
                        {94, 100} /* less/ISO */,  {19, 39} /* 0 */};
  for (const Case& c : cases) {
    EXPECT_EQ(HIDKeyboard::usageForXKeycode(c.xKeycode), c.usage) << c.xKeycode;
    EXPECT_EQ(HIDKeyboard::xKeycodeForUsage(c.usage), c.xKeycode) << c.usage;
  }
  EXPECT_FALSE(HIDKeyboard::usageForXKeycode(0));
  EXPECT_FALSE(HIDKeyboard::usageForXKeycode(7));
  EXPECT_FALSE(HIDKeyboard::usageForXKeycode(8 + 99));  // KEY_SYSRQ: no row
  EXPECT_FALSE(HIDKeyboard::xKeycodeForUsage(50));
}

TEST(KeyModifiers, MacFlags) {
  EXPECT_EQ(KeyModifiers::fromMacFlags(0x20000 | 0x100000).rawValue, 9u);
  EXPECT_EQ(KeyModifiers{9}.macFlags(), 0x20000u | 0x100000u);
  EXPECT_EQ(KeyModifiers::fromMacFlags(0x0000FFFF & ~0x10000).rawValue, 0u);
  EXPECT_EQ(KeyModifiers::fromMacFlags(0x10000 | 0x40000 | 0x80000).rawValue,
            KeyModifiers::capsLock | KeyModifiers::control | KeyModifiers::alt);
  EXPECT_EQ(KeyModifiers{KeyModifiers::numLock}.macFlags(), 0u);
  EXPECT_EQ(KeyModifiers{}.macFlags(), 0u);
  const std::uint64_t all = 0x1F0000 | 0x8000FF;
  EXPECT_EQ(KeyModifiers::fromMacFlags(all).macFlags(), 0x1F0000u);
}

}  // namespace
}  // namespace veltrune::rd

#include "App/RemoteDesktop/PeerText.h"

namespace veltrune::rd {
namespace {

struct PeerTextCase {
  const char* name;
  std::string in;
  std::string out;
};

class PeerTextTest : public ::testing::TestWithParam<PeerTextCase> {};

TEST_P(PeerTextTest, Cleans) { EXPECT_EQ(cleanPeerText(GetParam().in, 10), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(
    Texts, PeerTextTest,
    ::testing::Values(PeerTextCase{"Plain", "PIN 不对", "PIN 不对"},
                      PeerTextCase{"LineBreaksBecomeSpaces", "a\r\nb\tc", "a  b c"},
                      PeerTextCase{"ControlsDropped", "a\x1b[1m\x07\x7f" "b", "a[1mb"},
                      PeerTextCase{"C1Dropped", "a\xc2\x85" "b", "ab"},
                      PeerTextCase{"BidiDropped", "a\xe2\x80\xae" "cba\xe2\x81\xa6", "acba"},
                      PeerTextCase{"CutAtTenCharacters", "一二三四五六七八九十十一", "一二三四五六七八九十…"},
                      PeerTextCase{"ExactlyTen", "0123456789", "0123456789"},
                      PeerTextCase{"MarkupKeptAsText", "<b>x</b>", "<b>x</b>"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrune::rd

#include "App/RemoteDesktop/H264Config.h"

namespace veltrune::rd {
namespace {

// libx264's SPS for 320 x 240 (Constrained Baseline); it holds an emulation-prevention byte.
const Bytes kSps320x240 = hex("67 42 C0 0D DA 05 07 E8 40 00 00 03 00 40 00 00 0F 23 C5 0A A8");
const Bytes kPps = hex("68 CE 0F C8");

TEST(H264Config, SpsSize) {
  EXPECT_EQ(parseSpsSize(kSps320x240), (SpsSize{320, 240}));
  EXPECT_FALSE(parseSpsSize(Bytes(kSps320x240.begin(), kSps320x240.begin() + 6)));
  Bytes notSps = kSps320x240;
  notSps[0] = 0x68;
  EXPECT_FALSE(parseSpsSize(notSps));
  EXPECT_FALSE(parseSpsSize({}));
}

TEST(H264Config, RecordLayout) {
  const auto record = makeAvcConfigurationRecord(kSps320x240, kPps, 320, 240);
  ASSERT_TRUE(record);
  const Bytes expected = concat({hex("01 42 C0 0D FF E1 00 15"), kSps320x240, hex("01 00 04"), kPps});
  EXPECT_EQ(*record, expected);
  EXPECT_FALSE(makeAvcConfigurationRecord(kSps320x240, kPps, 320, 241));
  EXPECT_FALSE(makeAvcConfigurationRecord(kSps320x240, {}, 320, 240));
  EXPECT_FALSE(makeAvcConfigurationRecord(kSps320x240, hex("67"), 320, 240));
}

}  // namespace
}  // namespace veltrune::rd
