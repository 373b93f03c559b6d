#include "App/RemoteDesktop/HostListener.h"

#include <QHostAddress>
#include <QSocketNotifier>
#include <QTimer>

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "App/RemoteDesktop/RemoteLog.h"

namespace veltrune::rd {

namespace {

// The interface index of an IPv6 scope, by name or number as getaddrinfo reads it; 0 when unknown.
std::uint32_t scopeIndex(const QString& scope) {
  const std::string text = scope.toStdString();
  if (const unsigned index = ::if_nametoindex(text.c_str()); index != 0) return index;
  bool numeric = false;
  const std::uint32_t number = scope.toUInt(&numeric);
  return numeric ? number : 0;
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
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(port);
  sockaddr_in6 ipv6{};
  ipv6.sin6_family = AF_INET6;
  ipv6.sin6_port = htons(port);
  const sockaddr* where = reinterpret_cast<const sockaddr*>(&ipv6);
  socklen_t whereLength = sizeof ipv6;
  if (any) {
    ipv6.sin6_addr = in6addr_any;
  } else if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    ipv4.sin_addr.s_addr = htonl(address.toIPv4Address());
    where = reinterpret_cast<const sockaddr*>(&ipv4);
    whereLength = sizeof ipv4;
  } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(ipv6.sin6_addr.s6_addr, bytes.c, sizeof ipv6.sin6_addr.s6_addr);
    if (const QString scope = address.scopeId(); !scope.isEmpty()) {
      ipv6.sin6_scope_id = scopeIndex(scope);
      if (ipv6.sin6_scope_id == 0) where = nullptr;  // no such interface
    }
  } else {
    where = nullptr;
  }
  if (where == nullptr) {
    error = "invalid address " + address.toString().toStdString();
    return EINVAL;
  }
  int fd = ::socket(where->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && any) {
    // No IPv6 on this machine: every IPv4 interface.
    ipv4.sin_addr.s_addr = htonl(INADDR_ANY);
    where = reinterpret_cast<const sockaddr*>(&ipv4);
    whereLength = sizeof ipv4;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  const int off = 0;
  const int on = 1;
  if (fd >= 0 && any && where->sa_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool listening = fd >= 0 && ::bind(fd, where, whereLength) == 0 && ::listen(fd, 50) == 0;
  const int failure = errno;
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
