/*
 * Limits how often refusals are reported. The first refusal of a source and reason pair opens a
 * record and may be reported; repeats within the window are only counted, and the counts are
 * handed out when the window ends. Pairs that find the table full share one counter.
 */
#include "App/RemoteDesktop/RefusalNotes.h"

#include <algorithm>
#include <utility>

namespace veltrune::rd {

// Uses up one report when it returns true, so it is called only for a pair that gets a new record.
bool RefusalNotes::mayReport(TimePoint now) {
  if (reports_ == 0 || now - reportsSince_ >= limits_.window) {
    reportsSince_ = now;
    reports_ = 0;
  }
  if (reports_ >= limits_.notesPerWindow) return false;
  reports_ += 1;
  return true;
}

RefusalNotes::Verdict RefusalNotes::refused(const std::string& source, const std::string& reason, TimePoint now) {
  Verdict verdict;
  // Ended records leave first, so this refusal opens a new window instead of joining an expired
  // one, and may use the room they free.
  verdict.ended = ended(now);
  const auto it = std::find_if(records_.begin(), records_.end(),
                               [&](const Record& r) { return r.source == source && r.reason == reason; });
  if (it != records_.end()) {
    it->counted += 1;
    return verdict;
  }
  if (records_.size() >= limits_.records) {
    if (!others_) others_ = Others{now, 0};
    others_->counted += 1;
    return verdict;
  }
  Record record{source, reason, now, 0};
  verdict.report = mayReport(now);
  // Counts hold only unreported refusals: five refusals of a reported pair end as 4, of an
  // unreported pair as 5.
  if (!verdict.report) record.counted = 1;
  records_.push_back(std::move(record));
  return verdict;
}

std::vector<RefusalNotes::Count> RefusalNotes::ended(TimePoint now) {
  std::vector<Count> counts;
  // Records are appended as they arrive, so with times that never go back the expired ones form a
  // prefix.
  std::size_t over = 0;
  while (over < records_.size() && now - records_[over].since >= limits_.window) over += 1;
  for (std::size_t i = 0; i < over; ++i) {
    Record& r = records_[i];
    if (r.counted > 0) counts.push_back({std::move(r.source), std::move(r.reason), false, r.counted});
  }
  records_.erase(records_.begin(), records_.begin() + static_cast<std::ptrdiff_t>(over));
  if (others_ && now - others_->since >= limits_.window) {
    counts.push_back({{}, {}, true, others_->counted});
    others_.reset();
  }
  return counts;
}

std::vector<RefusalNotes::Count> RefusalNotes::takeAll() {
  std::vector<Count> counts;
  // Ignores the windows and empties everything, but leaves the report allowance as it is.
  for (Record& r : records_) {
    if (r.counted > 0) counts.push_back({std::move(r.source), std::move(r.reason), false, r.counted});
  }
  records_.clear();
  if (others_) counts.push_back({{}, {}, true, others_->counted});
  others_.reset();
  return counts;
}

std::optional<RefusalNotes::TimePoint> RefusalNotes::nextEnd() const {
  std::optional<TimePoint> next;
  // The front record is the oldest, so its window ends first.
  if (!records_.empty()) next = records_.front().since + limits_.window;
  if (others_ && (!next || others_->since + limits_.window < *next)) next = others_->since + limits_.window;
  return next;
}

}  // namespace veltrune::rd
