// The codec libraries' messages: into our log instead of stderr, at a bounded rate.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <sys/mman.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "App/RemoteDesktop/CodecLog.h"
#include "App/RemoteDesktop/RemoteLog.h"
#include "Platform/Libav/Libav.h"

namespace veltrune::rd {
namespace {

using namespace std::chrono_literals;

TEST(LogBudget, FixedWindowCountsWhatItHeldBack) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  LogBudget budget(3, 10s, [&] { return now; });
  std::uint64_t heldBack = 99;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(budget.admit(heldBack));
    EXPECT_EQ(heldBack, 0u);
  }
  EXPECT_FALSE(budget.admit(heldBack));
  EXPECT_FALSE(budget.admit(heldBack));
  now += 9999ms;
  EXPECT_FALSE(budget.admit(heldBack));
  EXPECT_EQ(heldBack, 0u);
  now += 1ms;  // the next window
  EXPECT_TRUE(budget.admit(heldBack));
  EXPECT_EQ(heldBack, 3u);
  now += 1h;
  EXPECT_TRUE(budget.admit(heldBack));
  EXPECT_EQ(heldBack, 0u);
}

// stderr of this process into a memory file while it lives.
class StderrCapture {
 public:
  StderrCapture() : file_(memfd_create("stderr", MFD_CLOEXEC)), saved_(dup(2)) {
    std::fflush(stderr);
    dup2(file_, 2);
  }
  ~StderrCapture() {
    restore();
    close(file_);
  }
  std::string text() {
    restore();
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  int file_;
  int saved_;
};

// A decoder fed slices that name a parameter set it never got complains about every one of them.
TEST(CodecLog, DecoderMessagesReachOurLogBoundedAndNothingReachesStderr) {
  std::mutex mutex;
  std::vector<std::string> lines;
  const RemoteLogSink previous = setRemoteLogSink([&](RemoteLogLevel, const std::string& line) {
    std::lock_guard lock(mutex);
    lines.push_back(line);
  });
  installCodecLog();
  // The program loads the libraries with its first decoder or encoder, after the callback was
  // installed; the callback takes effect then.
  ASSERT_NE(libav::api(), nullptr) << libav::loadError();

  StderrCapture capture;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  ASSERT_NE(codec, nullptr);
  AVCodecContext* context = avcodec_alloc_context3(codec);
  ASSERT_EQ(avcodec_open2(context, codec, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  const std::uint8_t slice[] = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84, 0x00, 0x33, 0xff, 0x10, 0x20};
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(av_new_packet(packet, sizeof slice), 0);
    std::copy(std::begin(slice), std::end(slice), packet->data);
    avcodec_send_packet(context, packet);
    av_packet_unref(packet);
    while (avcodec_receive_frame(context, frame) == 0) av_frame_unref(frame);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  const std::string stderrText = capture.text();
  setRemoteLogSink(previous);

  EXPECT_TRUE(stderrText.empty()) << stderrText.size() << " bytes on stderr, first: " << stderrText.substr(0, 120);
  std::lock_guard lock(mutex);
  EXPECT_GE(lines.size(), 1u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(codec_log::kLinesPerWindow));
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("远程桌面：codec h264: ", 0), 0u) << line;
}

}  // namespace
}  // namespace veltrune::rd
