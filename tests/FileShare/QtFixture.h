#pragma once
// Shared by the share's Qt tests: a server on a free port over a fake context, with its log
// lines kept, a temporary shared folder and a data folder for the default share.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>
#include <ostream>
#include <QTemporaryDir>
#include <memory>
#include <utility>
#include <vector>

#include "App/FileShare/FileShareServer.h"
#include "FakeFileShareContext.h"
#include "tests/Support/HeldPort.h"

// Readable failure messages for texts.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace veltrune::fileshare {

inline void runQueued() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

class QtShareFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(temp.isValid());
    qputenv("XDG_DATA_HOME", temp.filePath(QStringLiteral("data")).toUtf8());
    shared = temp.filePath(QStringLiteral("shared"));
    QDir().mkpath(shared);
    makeServer(true);
  }

  void makeServer(bool allowLoopback) {
    server.reset();
    FileShareServer::Options options;
    options.port = port = veltrune::testing::heldPort();
    options.allowLoopback = allowLoopback;
    options.siteUrl = siteUrl;
    options.http.sendStallTimeout = std::chrono::seconds(30);
    server = std::make_unique<FileShareServer>(options, [this](ShareLogLevel level, const QString& message) {
      lines.emplace_back(level, message);
    });
  }

  std::vector<QString> messages() const {
    std::vector<QString> out;
    for (const auto& [level, message] : lines) out.push_back(message);
    return out;
  }

  QTemporaryDir temp;
  QString shared;
  FakeFileShareContext context;
  std::uint16_t port = 0;
  std::string siteUrl;  // the deployment's web site for the listing's footer
  std::vector<std::pair<ShareLogLevel, QString>> lines;
  std::unique_ptr<FileShareServer> server;
};

}  // namespace veltrune::fileshare
