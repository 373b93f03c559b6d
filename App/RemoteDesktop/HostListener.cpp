#include "App/RemoteDesktop/HostListener.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "App/RemoteDesktop/RemoteLog.h"

namespace veltrune::rd {

namespace {

std::string errnoText(int error) {
  char buffer[256];
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

HostListener::HostListener(std::function<void(qintptr)> onAccept, QObject* parent)
    : QObject(parent), onAccept_(std::move(onAccept)) {}

HostListener::~HostListener() {
  delete notifier_;
  if (fd_ >= 0) ::close(fd_);
}

int HostListener::listen(const QHostAddress& address, std::uint16_t port, std::string& error) {
  const bool any = address == QHostAddress(QHostAddress::Any);
  const std::string host = any ? "::" : address.toString().toStdString();
  const addrinfo hints{AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE, AF_UNSPEC, SOCK_STREAM, 0, 0, nullptr, nullptr, nullptr};
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) {
    error = "invalid address " + host;
    return EINVAL;
  }
  int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in anyIpv4{};
  const sockaddr* where = found->ai_addr;
  socklen_t whereLength = found->ai_addrlen;
  if (fd < 0 && any) {
    // No IPv6 on this machine: every IPv4 interface.
    anyIpv4.sin_family = AF_INET;
    anyIpv4.sin_port = htons(port);
    anyIpv4.sin_addr.s_addr = htonl(INADDR_ANY);
    where = reinterpret_cast<const sockaddr*>(&anyIpv4);
    whereLength = sizeof anyIpv4;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  const int off = 0;
  const int on = 1;
  if (fd >= 0 && any && where->sa_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool listening = fd >= 0 && ::bind(fd, where, whereLength) == 0 && ::listen(fd, 50) == 0;
  const int failure = errno;
  ::freeaddrinfo(found);
  if (!listening) {
    if (fd >= 0) ::close(fd);
    error = errnoText(failure);
    return failure;
  }
  fd_ = fd;
  notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { acceptSome(); });
  return 0;
}

std::uint16_t HostListener::port() const {
  sockaddr_storage ss{};
  socklen_t length = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &length) != 0) return 0;
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
}

void HostListener::acceptSome() {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      failing_ = false;
      onAccept_(fd);
      continue;
    }
    const int error = errno;
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) return;
    if (!failing_) remoteLog(RemoteLogLevel::error, "accept failed: " + errnoText(error) + "; trying again");
    failing_ = true;
    notifier_->setEnabled(false);
    QTimer::singleShot(kRetryMs, this, [this] { notifier_->setEnabled(true); });
    return;
  }
  // More may wait: the notifier, still readable, calls again once the loop has had its turn.
}

}  // namespace veltrune::rd
