#pragma once
// A desktop opener for tests: it records every target and answers as the test says, at once or
// when the test lets it.
//
// Threads: main thread.

#include <QUrl>
#include <deque>
#include <optional>
#include <vector>

#include "Platform/Desktop/DesktopOpener.h"

namespace veltrune::desktop {

class FakeDesktopOpener final : public DesktopOpener {
 public:
  void open(const QUrl& target, Answer answer) override;

  // Answers the oldest open still waiting with `opened`; false when none waits.
  bool answerNext(bool opened);
  std::size_t waiting() const { return waiting_.size(); }

  // The answer given at once; none: each open waits for answerNext().
  std::optional<bool> opens = true;
  // Every target, in order.
  std::vector<QUrl> targets;

 private:
  std::deque<Answer> waiting_;
};

}  // namespace veltrune::desktop
