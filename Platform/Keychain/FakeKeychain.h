#pragma once
// An in-memory keychain for tests: items in a map, with switches that make reads or writes fail.

#include <map>

#include "Platform/Keychain/Keychain.h"

namespace veltrune::keychain {

class FakeKeychain final : public Keychain {
 public:
  std::optional<std::string> read(std::string_view account) override;
  bool write(std::string_view value, std::string_view account) override;
  std::string_view kind() const override { return "fake"; }
  std::string location(std::string_view account) const override { return "fake/" + std::string(account); }

  // While set, every write fails and changes nothing.
  void setFailWrites(bool fail) { failWrites_ = fail; }
  // While set, every read returns nothing.
  void setFailReads(bool fail) { failReads_ = fail; }

  std::map<std::string, std::string, std::less<>> items;
  int writeCount = 0;

 private:
  bool failWrites_ = false;
  bool failReads_ = false;
};

}  // namespace veltrune::keychain
