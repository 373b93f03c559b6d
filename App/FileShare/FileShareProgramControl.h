#pragma once
// The file share as the program's shell sees it: the server and its context over the program's
// settings, following the application model's login once attached. The overlay address comes
// from the network model through context().setOverlayAddress().
//
// Threads: main thread only.

#include <memory>

#include "App/Core/ProgramModels.h"
#include "App/FileShare/AppFileShareContext.h"
#include "App/FileShare/FileShareServer.h"

namespace veltrune::fileshare {

class FileShareProgramControl : public FileShareControl {
 public:
  // `settings` must outlive this object. Its fileShareAllowLoopback (on no page) also serves
  // loopback connections, for trying the share on one machine.
  explicit FileShareProgramControl(AppSettings& settings, FileShareServer::Options options = {});
  ~FileShareProgramControl() override;

  QObject* model() override { return server_.get(); }
  void attach(AppModel& app) override;

  FileShareServer& server() { return *server_; }
  AppFileShareContext& context() { return *context_; }

 private:
  std::unique_ptr<AppFileShareContext> context_;
  std::unique_ptr<FileShareServer> server_;  // after the context, so it goes first
};

}  // namespace veltrune::fileshare
