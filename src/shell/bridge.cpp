/*
 * Carries calls from the page to registered handlers, events to subscribers, and background tasks
 * to threads of their own. handleCall checks the request, Registry::invoke finds the handler and
 * waits for open() before running it, and replyJson wraps the outcome, so failures return as JSON
 * too. Each class guards its state with a mutex but runs outside code without holding it.
 */
#include "shell/bridge.hpp"

namespace vlm::bridge {
namespace {

// A page that calls before start-up finished waits this long at most.
constexpr auto kStartupWait = std::chrono::seconds(60);

}  // namespace

void Registry::add(const std::string& object, const std::string& method, Handler handler) {
  std::lock_guard lock(mu_);
  // A second handler under the same name replaces the first.
  handlers_[object + "." + method] = std::move(handler);
}

void Registry::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  opened_.notify_all();
}

bool Registry::isOpen() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::vector<std::string> Registry::names() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, h] : handlers_) out.push_back(name);
  return out;
}

Result<json> Registry::invoke(std::string_view object, std::string_view method, const json& args) {
  Handler handler;
  {
    std::unique_lock lock(mu_);
    std::string name = fmt::format("{}.{}", object, method);
    auto it = handlers_.find(name);
    // Looked up before the wait, so a wrong name fails at once instead of after start-up.
    if (it == handlers_.end()) return fail(fmt::format("未知的调用：{}", name));
    if (!opened_.wait_for(lock, kStartupWait, [this] { return open_; })) {
      return fail("程序仍在启动，请稍后重试");
    }
    // Copied so it can run after the lock is released; a slow call then does not block others.
    handler = it->second;
  }
  return handler(args);
}

json replyJson(const Result<json>& r) {
  if (r) return json{{"ok", true}, {"result", *r}};
  return json{{"ok", false}, {"error", r.error().text}};
}

json handleCall(Registry& registry, std::string_view body) {
  if (body.size() > kMaxRequestBytes) return replyJson(fail("请求过大"));
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return replyJson(fail("请求不是 JSON 对象"));
  auto object = doc->find("object");
  auto method = doc->find("method");
  if (object == doc->end() || !object->is_string() || method == doc->end() || !method->is_string()) {
    return replyJson(fail("请求缺少 object 或 method"));
  }
  // Absent or null args count as an empty array.
  json args = json::array();
  if (auto a = doc->find("args"); a != doc->end() && !a->is_null()) {
    if (!a->is_array()) return replyJson(fail("请求的 args 应为数组"));
    args = *a;
  }
  return replyJson(registry.invoke(object->get<std::string>(), method->get<std::string>(), args));
}

int EventHub::subscribe(Sink sink) {
  std::lock_guard lock(mu_);
  int id = next_++;
  sinks_[id] = std::move(sink);
  return id;
}

void EventHub::unsubscribe(int id) {
  std::lock_guard lock(mu_);
  sinks_.erase(id);
}

void EventHub::emit(const std::string& name, const json& data) {
  std::vector<Sink> sinks;
  {
    std::lock_guard lock(mu_);
    // Copying the sinks lets one subscribe or unsubscribe during its own call without deadlock.
    for (const auto& [id, s] : sinks_) sinks.push_back(s);
  }
  for (auto& s : sinks) s(name, data);
}

TaskRunner::~TaskRunner() { drain(std::chrono::seconds(5)); }

void TaskRunner::run(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread starts, so a drain right after run already waits for the task.
    ++running_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard lock(mu_);
    // Notifying under the lock keeps drain from returning, and idle_ from being destroyed, before
    // the notification is made.
    if (--running_ == 0) idle_.notify_all();
  }).detach();
}

// True at once when nothing runs; false when the limit passes with tasks still running.
bool TaskRunner::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [this] { return running_ == 0; });
}

}  // namespace vlm::bridge
