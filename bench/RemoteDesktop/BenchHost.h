#pragma once
// What the remote-desktop benches on loopback share: the process's resident size, and a host
// whose capture, encoder and input are fakes (nobody there gets a picture or moves a pointer).

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "App/RemoteDesktop/HostServer.h"
#include "Platform/Capture/FakeScreenCapturer.h"
#include "Platform/Encoder/FakeVideoEncoder.h"

namespace veltrune::rd::bench {

// VmRSS of this process in KiB; 0 when /proc does not say.
inline long rssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// A scripted capturer with an empty script, the fake encoder and no input sink.
inline HostDependencies fakeHostDependencies() {
  HostDependencies deps;
  deps.makeCapturer = []() -> std::unique_ptr<ScreenCapturer> {
    return std::make_unique<FakeScreenCapturer>(FakeScreenCapturer::Script{});
  };
  deps.makeEncoder = [](const EncoderSettings& s) -> EncoderResult {
    return std::shared_ptr<VideoEncoder>(std::make_shared<FakeVideoEncoder>(s));
  };
  deps.makeInputSink = [] { return std::unique_ptr<InputSink>(); };
  return deps;
}

}  // namespace veltrune::rd::bench
