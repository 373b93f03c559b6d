// One member of the system end-to-end test: the real program (runProgram, every screen and
// service), plus a driver through which the test clicks, types and looks at its screens.
#include <QApplication>

#include "App/Shell/Program.h"
#include "Shared/BrokenPipe.h"
#include "Shared/DescriptorLimit.h"
#include "Shared/ListingHeap.h"
#include "tests/SystemE2E/MemberDriver.h"

int main(int argc, char** argv) {
  veltrune::ignoreBrokenPipes();  // as the program's own main does
  veltrune::raiseDescriptorLimit();
  veltrune::keepListingBlocksInHeap();
  QApplication application(argc, argv);
  veltrune::e2e::MemberDriver driver(qEnvironmentVariable("VELTRUNE_E2E_DRIVER"));
  return veltrune::runProgram(application);
}
