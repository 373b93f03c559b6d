// veltrune: the desktop program.
#include <fontconfig/fontconfig.h>

#include <QApplication>
#include <thread>

#include "App/Shell/Program.h"
#include "Shared/BrokenPipe.h"
#include "Shared/DescriptorLimit.h"
#include "Shared/ListingHeap.h"

int main(int argc, char** argv) {
  veltrune::ignoreBrokenPipes();
  veltrune::raiseDescriptorLimit();
  veltrune::keepListingBlocksInHeap();
  const bool xSocketChosen = veltrune::preferXSocketRepaints();
  // fontconfig reads its configuration and its font cache on first use, which is the first text
  // of the first window, on the main thread. A thread does it now, while Qt connects to the
  // display, and the window finds it done (fontconfig's set-up is thread-safe; should Qt ask
  // first, one of the two results is dropped). Joined when main returns.
  const std::jthread fontSetUp([] { FcInit(); });
  QApplication application(argc, argv);
  if (xSocketChosen) qunsetenv("QT_XCB_NO_MITSHM");  // read; not for the programs we start
  return veltrune::runProgram(application);
}
