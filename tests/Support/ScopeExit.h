#pragma once
// Runs a function when the scope ends, however it ends: a failed ASSERT returns early, and a
// thread still joinable then would end the whole test program.

#include <utility>

namespace veltrune::testing {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace veltrune::testing
