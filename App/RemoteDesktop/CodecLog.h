#pragma once
// libavcodec, libswscale and libavutil report through one process-wide callback; left alone they
// print to stderr, a line for every damaged slice of a broken stream. installCodecLog() points
// that callback at the remote desktop's log, for the whole program (the viewer's decoder and the
// host's encoder alike): messages at the libraries' current level (av_log_get_level) and no
// chattier than info become lines "codec <component>: <text>" at the matching level, at most
// kLinesPerWindow per kWindow; what is held back is counted in one line with the first message of
// a later window. Thread-safe; the libraries call it from their own threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace veltrune::rd {

// Installs the callback, now or when the libraries are loaded (this does not load them); later
// calls change nothing.
void installCodecLog();

// A fixed-window line budget. admit() says whether a line may be logged now, and reports through
// `heldBack` how many lines the window that just ended refused (0 otherwise).
class LogBudget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  LogBudget(int linesPerWindow, std::chrono::steady_clock::duration window,
            Clock clock = std::chrono::steady_clock::now);

  bool admit(std::uint64_t& heldBack);

 private:
  const int linesPerWindow_;
  const std::chrono::steady_clock::duration window_;
  const Clock clock_;
  std::mutex lock_;
  bool started_ = false;
  std::chrono::steady_clock::time_point windowStart_{};
  int used_ = 0;
  std::uint64_t refused_ = 0;
};

namespace codec_log {
inline constexpr int kLinesPerWindow = 20;
inline constexpr std::chrono::seconds kWindow{60};
}  // namespace codec_log

}  // namespace veltrune::rd
