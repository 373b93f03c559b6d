// The whole host on a private Xvfb with the system's own parts (X11 capture, libx264, XTest): a
// raw viewer decodes what is on the screen and its input reaches a probe window.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "App/RemoteDesktop/HostServer.h"
#include "App/RemoteDesktop/Protocol.h"
#include "tests/HostMedia/H264Decoder.h"
#include "tests/HostMedia/XDrawing.h"
#include "tests/HostMedia/Xvfb.h"
#include "tests/RemoteDesktop/RawPeer.h"

namespace veltrune::rd {
namespace {

using test::processEventsUntil;

// Reads one frame from the socket: a 4-byte big-endian length, then that many bytes for
// Message::decode. A header of 0, 0, 1, 2 gives n = 258. A short header or body yields nullopt, so
// callers assert the result before they look at its value.
std::optional<Message> readMessage(int fd) {
  const test::ByteVec header = test::readBytes(fd, 4, 5000);
  if (header.size() < 4) return std::nullopt;
  const std::size_t n = (std::size_t(header[0]) << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
  const test::ByteVec body = test::readBytes(fd, n, 5000);
  if (body.size() < n) return std::nullopt;
  return Message::decode(body);
}

TEST(HostOnXvfb, ViewerSeesTheScreenAndItsInputReachesAWindow) {
  veltrune::test::Xvfb xvfb("320x240x24");
  ASSERT_FALSE(xvfb.name().empty());
  xvfb.becomeTheSession();
  veltrune::test::XDrawing x(xvfb.name());
  const uint32_t mask = XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_KEY_PRESS;
  const xcb_window_t probe = x.window(0, 0, 320, 240, 0x000000, mask);
  // Created after the probe, so it is stacked above it and covers x 100 to 159 and y 80 to 119.
  x.window(100, 80, 60, 40, 0xff0000);
  xcb_set_input_focus(x.connection(), XCB_INPUT_FOCUS_POINTER_ROOT, probe, XCB_CURRENT_TIME);
  x.sync();

  HostSettings settings;
  // Port 0 lets the system pick a free port; the real number comes back in the listening status.
  settings.port = 0;
  settings.pin = "654321";
  settings.bindAddress = "127.0.0.1";
  std::vector<HostStatus> statuses;
  HostServer host(settings);
  // Set before start() so that the listening status cannot be missed. The lambda writes to
  // statuses, which is declared before host and so outlives it.
  host.onStatusChange = [&](const HostStatus& s) { statuses.push_back(s); };
  host.start();
  ASSERT_TRUE(processEventsUntil([&] { return !statuses.empty() && statuses.back().kind == HostStatus::Kind::listening; }));

  const int fd = test::connectTo(statuses.back().port);
  ASSERT_GE(fd, 0);
  test::writeAll(fd, test::frame(Message{Hello{2, "654321", "probe", 0, 0}}.encode()));
  auto ack = readMessage(fd);
  ASSERT_TRUE(ack && std::holds_alternative<HelloAck>(ack->value));
  EXPECT_EQ(std::get<HelloAck>(ack->value), (HelloAck{true, ScreenInfo{320, 240, 320, 240}, "connected"}));

  auto config = readMessage(fd);
  ASSERT_TRUE(config && std::holds_alternative<VideoConfig>(config->value));
  auto frame = readMessage(fd);
  ASSERT_TRUE(frame && std::holds_alternative<VideoFrame>(frame->value));
  const VideoConfig& vc = std::get<VideoConfig>(config->value);
  const VideoFrame& vf = std::get<VideoFrame>(frame->value);
  EXPECT_EQ(vc.width, 320u);
  EXPECT_TRUE(vf.isKeyframe);
  // The parameter sets travel in the config message, not with the picture, so both are joined
  // again for the decoder.
  EncodedFrame encoded{vf.payload, vf.isKeyframe, vf.ptsNanos, ParameterSets{vc.sps, vc.pps}};
  veltrune::test::Decoder decoder;
  const std::vector<uint8_t> luma = decoder.decode(encoded, 320, 240);
  ASSERT_EQ(luma.size(), 320u * 240u);
  // The index is row * 320 + column, so this is x 130, y 100, inside the box. Pure red in
  // limited-range BT.601 has luma 16 + 65.5, about 82, and black has 16; the margin of 8 allows
  // for lossy coding.
  EXPECT_NEAR(luma[100 * 320 + 130], 82, 8) << "the red box";
  EXPECT_NEAR(luma[200 * 320 + 40], 16, 8) << "the black probe window";

  // 0.25 * 320 = 80 and 0.75 * 240 = 180. The probe starts at the screen's origin, so its window
  // coordinates are the same.
  test::writeAll(fd, test::frame(Message{Input{InputEvent{MouseMove{0.25f, 0.75f}}}}.encode()));
  EXPECT_TRUE(x.waitForEvent([](const xcb_generic_event_t* e) {
    // The top bit only marks events sent by another client, so it is masked off.
    if ((e->response_type & 0x7f) != XCB_MOTION_NOTIFY) return false;
    auto* m = reinterpret_cast<const xcb_motion_notify_event_t*>(e);
    return m->event_x == 80 && m->event_y == 180;
  }));
  test::writeAll(fd, test::frame(Message{Input{InputEvent{KeyDown{4, KeyModifiers{KeyModifiers::shift}, false}}}}.encode()));
  test::writeAll(fd, test::frame(Message{Input{InputEvent{KeyUp{4, KeyModifiers{}}}}}.encode()));
  uint16_t state = 0;
  EXPECT_TRUE(x.waitForEvent([&](const xcb_generic_event_t* e) {
    if ((e->response_type & 0x7f) != XCB_KEY_PRESS) return false;
    auto* k = reinterpret_cast<const xcb_key_press_event_t*>(e);
    if (k->detail != 38) return false;  // the a key
    // X reports the modifiers held just before the event, so shift shows here only if it went down
    // before the key.
    state = k->state;
    return true;
  }));
  EXPECT_TRUE(state & XCB_MOD_MASK_SHIFT) << "typed as a capital";

  bool stopped = false;
  host.stop([&] { stopped = true; });
  // Video may still arrive ahead of the Bye, so other messages are skipped; a failed read ends the
  // test.
  for (;;) {
    auto m = readMessage(fd);
    ASSERT_TRUE(m) << "bye before the end";
    if (std::holds_alternative<Bye>(m->value)) break;
  }
  EXPECT_TRUE(processEventsUntil([&] { return stopped; }));
  ::close(fd);
}

}  // namespace
}  // namespace veltrune::rd
