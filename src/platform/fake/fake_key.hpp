// An in-memory settings key with injectable failures, for tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/settings_key.hpp"

namespace vlm::platform {

class FakeKey final : public SettingsKey {
 public:
  using Value = std::variant<uint64_t, std::string>;

  Result<std::optional<uint64_t>> readNumber(const std::string& name) override;
  Result<std::optional<std::string>> readText(const std::string& name) override;
  Result<> setNumber(const std::string& name, uint32_t value) override;
  Result<> setText(const std::string& name, const std::string& value) override;
  Result<bool> remove(const std::string& name) override;
  void notify() override;
  std::string id() const override { return storeId; }

  // The id this store reports (backups name it); tests with two stores give each its own.
  std::string storeId = "fake";
  // Direct access for arranging and checking.
  std::map<std::string, Value> values;
  // Operation ("read", "set", "remove") + ":" + value name -> error text to answer.
  std::map<std::string, std::string> failures;
  // Writes are silently ignored for these names (a store that does not take a change).
  std::map<std::string, bool> ignoreWrites;
  int notifications = 0;
};

// A store handle onto a shared fake, as each open of a real store gives a fresh handle onto the
// same settings.
std::unique_ptr<SettingsKey> openShared(std::shared_ptr<FakeKey> key);

}  // namespace vlm::platform
