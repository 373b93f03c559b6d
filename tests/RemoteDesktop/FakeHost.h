#pragma once
// A scripted remote-desktop host on loopback for the viewer's tests: accepts connections with our
// own framed connection and answers each message as the test's script says.

#include <QHostAddress>
#include <QTcpServer>

#include <functional>
#include <memory>
#include <vector>

#include "App/RemoteDesktop/TavrelleConnection.h"

namespace veltrune::rd::test {

class FakeHost : public QTcpServer {
 public:
  // Called for every message a viewer sends; the default answers nothing.
  std::function<void(TavrelleConnection&, const Message&)> script;

  std::vector<std::unique_ptr<TavrelleConnection>> connections;
  std::vector<Message> received;
  int closedConnections = 0;

  FakeHost() { listen(QHostAddress::LocalHost, 0); }

  std::uint16_t port() const { return serverPort(); }

  template <class T>
  std::vector<T> receivedOf() const {
    std::vector<T> out;
    for (const auto& m : received)
      if (const auto* v = std::get_if<T>(&m.value)) out.push_back(*v);
    return out;
  }

  static HelloAck accept(std::uint32_t w = 1920, std::uint32_t h = 1080) { return {true, {w, h, w, h}, ""}; }

 protected:
  void incomingConnection(qintptr descriptor) override {
    auto connection = std::make_unique<TavrelleConnection>(descriptor);
    TavrelleConnection* c = connection.get();
    c->setMaxFrameBytes(TavrelleProtocol::maxFrameBytes);
    c->onMessage = [this, c](const Message& m) {
      received.push_back(m);
      if (script) script(*c, m);
    };
    c->onStateChange = [this](const TavrelleConnection::StateChange& s) {
      if (s.state == TavrelleConnection::State::cancelled) ++closedConnections;
    };
    c->start();
    connections.push_back(std::move(connection));
  }
};

}  // namespace veltrune::rd::test
