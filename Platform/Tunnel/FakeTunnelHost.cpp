/*
 * Keeps a scripted tunnel host in memory, so provider code can be run and then checked. Each
 * packet batch goes from inject() to one armed read, or waits in a queue until a read arrives. A
 * settings call is recorded at once, but takes effect only in finish() on the worker, which then
 * calls the completion; in manual mode it is held until completePendingSettings() posts it.
 * Handlers and completions are called with the mutex released, so they may call back into the
 * fake.
 */
#include "Platform/Tunnel/FakeTunnelHost.h"

#include <utility>

namespace veltrune::platform {

// Takes one waiting batch at most, the oldest first. With none waiting the handler is stored,
// replacing any handler still armed.
void FakePacketFlow::readPackets(ReadHandler handler) {
  std::unique_lock lock(mutex_);
  if (pending_.empty()) {
    handler_ = std::move(handler);
    return;
  }
  auto batch = std::move(pending_.front());
  pending_.pop_front();
  lock.unlock();
  std::vector<int> protocols(batch.size(), 2);
  handler(std::move(batch), std::move(protocols));
}

bool FakePacketFlow::writePackets(const std::vector<Packet>& packets, const std::vector<int>& /*protocols*/) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    written_.insert(written_.end(), packets.begin(), packets.end());
  }
  written_cv_.notify_all();
  return true;
}

void FakePacketFlow::inject(std::vector<Packet> packets) {
  if (packets.empty()) return;
  std::unique_lock lock(mutex_);
  if (!handler_) {
    pending_.push_back(std::move(packets));
    return;
  }
  auto handler = std::move(*handler_);
  // Moving the handler out leaves the optional engaged, so it is reset explicitly. This happens
  // before the unlock, so a handler that calls readPackets() again arms a new read that nothing
  // here clears.
  handler_.reset();
  lock.unlock();
  std::vector<int> protocols(packets.size(), 2);
  handler(std::move(packets), std::move(protocols));
}

bool FakePacketFlow::readArmed() const {
  std::lock_guard lock(mutex_);
  return handler_.has_value();
}

std::vector<Packet> FakePacketFlow::written() const {
  std::lock_guard lock(mutex_);
  return written_;
}

// Counts every packet since construction, not since the last wait: after three written packets, a
// wait for 3 returns at once and a wait for 4 needs one more.
bool FakePacketFlow::waitForWritten(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return written_cv_.wait_for(lock, timeout, [&] { return written_.size() >= count; });
}

void FakePacketFlow::setClosed(bool closed) {
  std::lock_guard lock(mutex_);
  closed_ = closed;
}

void FakeTunnelHost::setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings, Completion completion) {
  Held held{settings, std::move(completion), std::nullopt};
  bool manual = false;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(settings));
    // The failure is taken when the call is made, so in manual mode it stays with this call even
    // if others follow before it completes.
    held.error = std::exchange(failNext_, std::nullopt);
    manual = mode_ == CompletionMode::manual;
    if (manual) held_.push_back(std::move(held));
  }
  changed_.notify_all();
  if (!manual) worker_.post([this, held = std::move(held)]() mutable { finish(std::move(held)); });
}

void FakeTunnelHost::revertDNSSettings(Completion completion) {
  Held held{std::nullopt, std::move(completion), std::nullopt, true};
  bool manual = false;
  {
    std::lock_guard lock(mutex_);
    ++dnsReverts_;
    manual = mode_ == CompletionMode::manual;
    if (manual) held_.push_back(std::move(held));
  }
  changed_.notify_all();
  if (!manual) worker_.post([this, held = std::move(held)]() mutable { finish(std::move(held)); });
}

std::size_t FakeTunnelHost::dnsReverts() const {
  std::lock_guard lock(mutex_);
  return dnsReverts_;
}

void FakeTunnelHost::finish(Held held) {
  {
    std::lock_guard lock(mutex_);
    // A DNS revert keeps the rest of the current settings. A failed settings call leaves them as
    // they were, while a successful call without settings clears them.
    if (held.dnsOnly) {
      if (current_) current_->dns.reset();
    } else if (!held.error) {
      current_ = held.settings;
    }
  }
  if (held.completion) held.completion(held.error);
}

void FakeTunnelHost::cancelTunnelWithError(std::optional<TunnelCancelError> error) {
  {
    std::lock_guard lock(mutex_);
    cancellations_.push_back(std::move(error));
  }
  changed_.notify_all();
}

// Affects later calls only; those already held still need completePendingSettings().
void FakeTunnelHost::setCompletionMode(CompletionMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void FakeTunnelHost::failNextSettings(std::string error) {
  std::lock_guard lock(mutex_);
  failNext_ = std::move(error);
}

// Held DNS reverts are completed and counted too: two settings calls and one revert return 3. The
// completions may still be running when this returns.
std::size_t FakeTunnelHost::completePendingSettings() {
  std::vector<Held> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(held_);
  }
  const auto count = held.size();
  for (auto& h : held) worker_.post([this, h = std::move(h)]() mutable { finish(std::move(h)); });
  return count;
}

// Satisfied when the calls are made, not completed, so currentSettings() may still show the older
// state.
bool FakeTunnelHost::waitForSettingsCalls(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
}

bool FakeTunnelHost::waitForCancel(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return !cancellations_.empty(); });
}

std::vector<std::optional<TunnelNetworkSettings>> FakeTunnelHost::settingsCalls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<TunnelNetworkSettings> FakeTunnelHost::currentSettings() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<std::optional<TunnelCancelError>> FakeTunnelHost::cancellations() const {
  std::lock_guard lock(mutex_);
  return cancellations_;
}

void FakeTunnelHost::setReasserting(bool reasserting) {
  {
    std::lock_guard lock(mutex_);
    reassertions_.push_back(reasserting);
  }
  changed_.notify_all();
}

std::vector<bool> FakeTunnelHost::reassertions() const {
  std::lock_guard lock(mutex_);
  return reassertions_;
}


}  // namespace veltrune::platform
