#pragma once
// Records what the host would inject, as readable lines, for tests of the injector's rules.

#include <string>
#include <vector>

#include "Platform/Input/InputSink.h"

namespace veltrune {

class FakeInputSink final : public InputSink {
 public:
  // "move 720 450", "button 1 down", "key 30 up".
  std::vector<std::string> events;
  ScreenPoint pointer{};
  int flushes = 0;

  void movePointer(int x, int y) override {
    pointer = {double(x), double(y)};
    events.push_back("move " + std::to_string(x) + " " + std::to_string(y));
  }
  void button(int button, bool down) override {
    events.push_back("button " + std::to_string(button) + (down ? " down" : " up"));
  }
  void key(uint16_t code, bool down) override {
    events.push_back("key " + std::to_string(code) + (down ? " down" : " up"));
  }
  std::optional<ScreenPoint> pointerPosition() override { return pointer; }
  void flush() override { ++flushes; }
};

}  // namespace veltrune
