/*
 * Records targets and either answers at once or queues the answer for answerNext().
 */
#include "Platform/Desktop/FakeDesktopOpener.h"

namespace veltrune::desktop {

void FakeDesktopOpener::open(const QUrl& target, Answer answer) {
  targets.push_back(target);
  if (opens) {
    if (answer) answer(*opens);
    return;
  }
  waiting_.push_back(std::move(answer));
}

bool FakeDesktopOpener::answerNext(bool opened) {
  if (waiting_.empty()) return false;
  Answer answer = std::move(waiting_.front());
  // Removed before it runs, so an answer may itself call open() or answerNext().
  waiting_.pop_front();
  if (answer) answer(opened);
  return true;
}

}  // namespace veltrune::desktop
