#pragma once
// The host's listening socket: hands accepted descriptors on, on the thread it lives on, a bounded
// batch per turn of that thread's event loop. Strangers that reopen every connection the host
// closes can keep the kernel's queue of connections full, and accepting until it is empty (as
// QTcpServer does) would then never return to the loop, while the connections the host closed
// wait there to be deleted and viewers' hellos wait to be read. When accept fails for want of
// descriptors or memory (which stops Qt's listener for good) it rests a moment and accepts again,
// so running out of descriptors once does not leave the host deaf until it is restarted; the first
// failure of a run is logged.

#include <QObject>

#include <cstdint>
#include <functional>
#include <string>

class QHostAddress;
class QSocketNotifier;

namespace veltrune::rd {

class HostListener final : public QObject {
 public:
  // Connections accepted in one turn of the loop, at most.
  static constexpr int kAcceptsPerTurn = 32;
  // How long it rests after an accept failed for want of descriptors or memory.
  static constexpr int kRetryMs = 250;

  HostListener(std::function<void(qintptr)> onAccept, QObject* parent);
  ~HostListener() override;

  // On `address` (QHostAddress::Any: every interface, both families) and `port` (0: any free
  // one). The errno of a failure, 0 on success; `error` says what failed.
  int listen(const QHostAddress& address, std::uint16_t port, std::string& error);
  std::uint16_t port() const;

 private:
  void acceptSome();

  std::function<void(qintptr)> onAccept_;
  int fd_ = -1;
  QSocketNotifier* notifier_ = nullptr;
  bool failing_ = false;
};

}  // namespace veltrune::rd
