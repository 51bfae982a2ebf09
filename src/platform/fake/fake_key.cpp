/*
 * Answers settings reads and writes from in-memory maps that a test fills and inspects directly.
 * Each read, write and remove first looks for an injected failure under its operation and value
 * name, and only then turns to the stored values. openShared wraps one store in a forwarding
 * handle, so several handles see the same values, failures and notification count.
 */
#include "platform/fake/fake_key.hpp"

namespace vlm::platform {

Result<std::optional<uint64_t>> FakeKey::readNumber(const std::string& name) {
  if (auto f = failures.find("read:" + name); f != failures.end()) return fail(f->second);
  auto it = values.find(name);
  // An absent value is a success with an empty optional, so callers can tell it from a stored 0.
  if (it == values.end()) return std::optional<uint64_t>();
  if (!std::holds_alternative<uint64_t>(it->second)) return fail(name + " has the wrong type");
  return std::optional<uint64_t>(std::get<uint64_t>(it->second));
}

Result<std::optional<std::string>> FakeKey::readText(const std::string& name) {
  if (auto f = failures.find("read:" + name); f != failures.end()) return fail(f->second);
  auto it = values.find(name);
  if (it == values.end()) return std::optional<std::string>();
  if (!std::holds_alternative<std::string>(it->second)) return fail(name + " has the wrong type");
  return std::optional<std::string>(std::get<std::string>(it->second));
}

Result<> FakeKey::setNumber(const std::string& name, uint32_t value) {
  if (auto f = failures.find("set:" + name); f != failures.end()) return fail(f->second);
  // Widened because the variant holds uint64_t, the type readNumber checks for. A write to an
  // ignored name still reports success; only reading it back shows that nothing changed.
  if (!ignoreWrites[name]) values[name] = uint64_t(value);
  return {};
}

Result<> FakeKey::setText(const std::string& name, const std::string& value) {
  if (auto f = failures.find("set:" + name); f != failures.end()) return fail(f->second);
  if (!ignoreWrites[name]) values[name] = value;
  return {};
}

Result<bool> FakeKey::remove(const std::string& name) {
  if (auto f = failures.find("remove:" + name); f != failures.end()) return fail(f->second);
  // Reports a removal even if the name was never stored, and leaves any value in place.
  if (ignoreWrites[name]) return true;
  return values.erase(name) > 0;
}

void FakeKey::notify() { ++notifications; }

std::unique_ptr<SettingsKey> openShared(std::shared_ptr<FakeKey> key) {
  struct Handle final : SettingsKey {
    // Shared ownership keeps the store alive while a handle exists, even after the test drops its
    // own pointer.
    std::shared_ptr<FakeKey> k;
    Result<std::optional<uint64_t>> readNumber(const std::string& n) override { return k->readNumber(n); }
    Result<std::optional<std::string>> readText(const std::string& n) override { return k->readText(n); }
    Result<> setNumber(const std::string& n, uint32_t v) override { return k->setNumber(n, v); }
    Result<> setText(const std::string& n, const std::string& v) override { return k->setText(n, v); }
    Result<bool> remove(const std::string& n) override { return k->remove(n); }
    void notify() override { k->notify(); }
    std::string id() const override { return k->id(); }
  };
  auto h = std::make_unique<Handle>();
  h->k = std::move(key);
  return h;
}

}  // namespace vlm::platform
