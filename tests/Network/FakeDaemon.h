#pragma once
// A daemon stand-in: the real control server with a few handlers, on its own I/O thread.

#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/Tunnel/ControlServer.h"

namespace veltrune::testing {

namespace control = platform::control;

class FakeDaemon {
 public:
  // `facts`: what "status" says besides the status (the device's name, a replaced program file).
  explicit FakeDaemon(std::string path, nlohmann::json facts = nlohmann::json::object())
      : path_(std::move(path)), facts_(std::move(facts)) {
    start();
  }
  ~FakeDaemon() { shutdown(); }

  void start() {
    io_ = std::make_unique<asio::io_context>();
    control::ControlServerOptions options;
    options.socketPath = path_;
    options.allowedGroup = ::getgid();
    server_ = std::make_unique<control::ControlServer>(*io_, options);
    server_->setSnapshot([this] { return control::StatusEvent{static_cast<control::TunnelStatus>(status_.load()), {}}; });
    server_->handle(control::kMethodSaveProfile, [this](const control::Request& request, control::Responder responder) {
      auto profile = control::profileFromJson(request.params.at("profile"));
      std::lock_guard lock(mutex_);
      saved_ = std::get<control::TunnelProfile>(profile);
      ++saves;
      responder.ok();
    });
    server_->handle(control::kMethodLoadProfile, [this](const control::Request&, control::Responder responder) {
      std::lock_guard lock(mutex_);
      responder.ok({{"profile", saved_ ? control::toJson(control::withoutSecrets(*saved_)) : nlohmann::json(nullptr)}});
    });
    server_->handle(control::kMethodStart, [this](const control::Request&, control::Responder responder) {
      if (refuseStart) return responder.fail(control::kErrorFailed, "the tunnel profile is disabled");
      responder.ok({{"status", 2}});
      publish(2);
      publish(3);
    });
    server_->handle(control::kMethodStop, [this](const control::Request&, control::Responder responder) {
      publish(1);
      responder.ok({{"status", 1}});
    });
    server_->handle(control::kMethodStatus, [this](const control::Request&, control::Responder responder) {
      if (int next = publishBeforeStatusAnswer.exchange(0)) publish(next);
      nlohmann::json result = facts_;
      result["status"] = status_.load();
      responder.ok(result);
    });
    server_->handle(control::kMethodMessage, [](const control::Request& request, control::Responder responder) {
      auto bytes = control::base64Decode(request.params.at("data").get<std::string>()).value();
      std::string text(bytes.begin(), bytes.end());
      if (text == "stats") text = R"({"upload":5,"download":7})";
      responder.ok({{"data", control::base64Encode(std::vector<std::uint8_t>(text.begin(), text.end()))}});
    });
    ASSERT_FALSE(server_->start());
    work_ = std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(io_->get_executor());
    thread_ = std::thread([this] { io_->run(); });
  }
  void shutdown() {
    if (!server_) return;
    server_->stop();
    work_.reset();
    io_->stop();
    thread_.join();
    server_.reset();
    io_.reset();
  }
  void publish(int status) {
    status_ = status;
    server_->publish({static_cast<control::TunnelStatus>(status), {}});
  }
  std::optional<control::TunnelProfile> saved() {
    std::lock_guard lock(mutex_);
    return saved_;
  }
  std::atomic<int> saves{0};
  std::atomic<bool> refuseStart{false};
  // A status the tunnel reaches while the next "status" call is being answered (0: none).
  std::atomic<int> publishBeforeStatusAnswer{0};

 private:
  std::string path_;
  nlohmann::json facts_;
  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<control::ControlServer> server_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  std::atomic<int> status_{1};
  std::mutex mutex_;
  std::optional<control::TunnelProfile> saved_;
};

}  // namespace veltrune::testing
