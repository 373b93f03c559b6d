#pragma once
// Which refusals of the host its owner hears of one by one. A stranger on a fast link can be
// refused thousands of times a second, and every report becomes a task on the program's main
// thread and a desktop notification; so a refusal is reported only when it is the first of its
// source (lockoutKey) and reason in a window (a minute), and only while fewer than
// `notesPerWindow` were reported in the window over all sources. The others are counted, and each
// count is handed back once its window has ended, for one line in the log. At most `records`
// pairs of source and reason are kept; refusals of further pairs are counted together, as
// "others". So whatever any number of addresses do, the owner hears of at most `notesPerWindow`
// refusals and the log gets at most `records` + 1 count lines a window, and the record holds at
// most `records` + 1 entries.
//
// The time is passed in, so tests choose it. Not thread-safe: the host keeps it on its control
// thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrune::rd {

struct RefusalLimits {
  std::chrono::seconds window{60};
  int notesPerWindow = 10;
  std::size_t records = 64;
};

class RefusalNotes {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Limits = RefusalLimits;

  // Refusals of a window that were counted, not reported: of `source` for `reason`, or of the
  // others when `others` is set (then both texts are empty).
  struct Count {
    std::string source;
    std::string reason;
    bool others = false;
    std::uint64_t refusals = 0;
    bool operator==(const Count&) const = default;
  };

  struct Verdict {
    bool report = false;       // the owner hears of this refusal
    std::vector<Count> ended;  // counts of windows that had ended by its time, oldest first
  };

  explicit RefusalNotes(Limits limits = {}) : limits_(limits) {}

  // One refusal at `now`.
  Verdict refused(const std::string& source, const std::string& reason, TimePoint now);
  // The counts of the windows that have ended by `now`, oldest first; records whose refusals were
  // all reported are forgotten without a count.
  std::vector<Count> ended(TimePoint now);
  // Every count, ended or not, and nothing is kept afterwards (the host stops).
  std::vector<Count> takeAll();
  // When the next window ends; none while nothing is kept.
  std::optional<TimePoint> nextEnd() const;
  std::size_t size() const { return records_.size() + (others_ ? 1 : 0); }

 private:
  struct Record {
    std::string source;
    std::string reason;
    TimePoint since;
    std::uint64_t counted = 0;
  };
  struct Others {
    TimePoint since;
    std::uint64_t counted = 0;
  };

  bool mayReport(TimePoint now);

  Limits limits_;
  std::vector<Record> records_;  // in the order their windows began, so the first ends first
  std::optional<Others> others_;
  TimePoint reportsSince_{};
  int reports_ = 0;  // in the window that began at reportsSince_
};

}  // namespace veltrune::rd
