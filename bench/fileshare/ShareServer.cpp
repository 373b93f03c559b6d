// Helper for run.sh: the file share's HTTP server on loopback, serving one folder until SIGTERM or
// SIGINT. Prints the bound port on the first line.
//
// Usage: bench_fileshare_server ROOT [PORT] [UNSENT] [ADDRESS]
//   UNSENT: bytes a connection's socket may hold unsent (the server's unsentLimit; 0: the
//   kernel's own); the server's default when left out or "-".
//   ADDRESS: listen on this IPv4 address and serve it as the overlay address (a link the bench
//   made between two namespaces) instead of 127.0.0.1.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "App/FileShare/FileShareHttpServer.h"
#include "Shared/BrokenPipe.h"
#include "Shared/DescriptorLimit.h"
#include "Shared/ListingHeap.h"

int main(int argc, char** argv) {
  using namespace veltrune::fileshare;
  veltrune::ignoreBrokenPipes();
  veltrune::raiseDescriptorLimit();
  veltrune::keepListingBlocksInHeap();
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: %s ROOT [PORT] [UNSENT] [ADDRESS]\n", argv[0]);
    return 2;
  }
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);  // the server's threads inherit the mask

  FileShareHttpOptions options;
  options.bindAddress = "127.0.0.1";
  options.allowLoopback = true;
  options.port = argc >= 3 ? static_cast<std::uint16_t>(std::atoi(argv[2])) : 0;
  if (argc >= 4 && std::string(argv[3]) != "-") {
    options.unsentLimit = static_cast<std::size_t>(std::strtoull(argv[3], nullptr, 10));
  }
  if (argc == 5) {
    options.bindAddress = argv[4];
    options.allowLoopback = false;
  }
  const std::string root = std::filesystem::absolute(argv[1]).lexically_normal().string();
  FileShareHttpServer server(options, std::make_shared<FileShareRequestHandler>(root, nullptr));
  if (argc == 5) server.setOverlayAddress(argv[4]);
  if (const auto error = server.start()) {
    std::fprintf(stderr, "cannot listen: %s\n", error->c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server.port()));
  std::fflush(stdout);
  int received = 0;
  sigwait(&stopSignals, &received);
  server.stop();
  return 0;
}
