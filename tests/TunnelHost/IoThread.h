#pragma once
// An io_context run by one thread for the test's lifetime, as the daemon runs its I/O thread.

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace veltrune::testing {

struct IoThread {
  IoThread() : thread([this] { context.run(); }) {}
  ~IoThread() {
    work.reset();
    context.stop();
    thread.join();
  }
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(context);
  std::thread thread;
};

}  // namespace veltrune::testing
