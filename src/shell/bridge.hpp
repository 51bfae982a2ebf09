// The bridge registry: bound methods of the page's objects ("App.Login") with JSON arguments
// and a JSON result or an error text, and named events back to the page. Both transports (the
// window's script messages and serve mode's HTTP) call through one Registry. No call runs
// before `open()` (the start-up hook has finished); calls made earlier wait for it.
#pragma once

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"
#include "util/json.hpp"

namespace vlm::bridge {

using Handler = std::function<Result<json>(const json& args)>;

// Limit of one request body, in bytes.
inline constexpr size_t kMaxRequestBytes = 8u << 20;

namespace detail {

template <typename T>
struct Arg;

template <>
struct Arg<std::string> {
  static constexpr const char* kind = "文本";
  static bool fits(const json& v) { return v.is_string(); }
  static std::string get(const json& v) { return v.get<std::string>(); }
};
template <>
struct Arg<bool> {
  static constexpr const char* kind = "布尔值";
  static bool fits(const json& v) { return v.is_boolean(); }
  static bool get(const json& v) { return v.get<bool>(); }
};
template <>
struct Arg<int64_t> {
  static constexpr const char* kind = "整数";
  static bool fits(const json& v) {
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
    if (v.is_number_integer()) return true;
    if (!v.is_number_float()) return false;
    // Range first: converting a double outside int64's range is undefined.
    const double d = v.get<double>();
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && d == std::trunc(d);
  }
  static int64_t get(const json& v) { return v.is_number_integer() ? v.get<int64_t>() : static_cast<int64_t>(v.get<double>()); }
};
template <>
struct Arg<double> {
  static constexpr const char* kind = "数字";
  static bool fits(const json& v) { return v.is_number(); }
  static double get(const json& v) { return v.get<double>(); }
};
template <>
struct Arg<json> {
  static constexpr const char* kind = "JSON 值";
  static bool fits(const json&) { return true; }
  static json get(const json& v) { return v; }
};

template <typename T>
struct Signature : Signature<decltype(&T::operator())> {};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct Signature<R (C::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<Result<T>> : std::true_type {};

template <typename R>
Result<json> toReply(R&& r) {
  using T = std::decay_t<R>;
  if constexpr (IsResult<T>::value) {
    if (!r) return std::unexpected(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      return json(nullptr);
    } else {
      return toJsonValue(*r);
    }
  } else {
    return toJsonValue(r);
  }
}

}  // namespace detail

class Registry {
 public:
  void add(const std::string& object, const std::string& method, Handler handler);

  // Binds a callable whose parameters are std::string, bool, int64_t, double or json and
  // whose result is void, a value, or Result<...>. Arguments are checked for count and kind.
  template <typename F>
  void bind(const std::string& object, const std::string& method, F f) {
    using Sig = detail::Signature<F>;
    add(object, method, [f = std::move(f), name = object + "." + method](const json& args) mutable -> Result<json> {
      return invokeTyped<typename Sig::Ret>(f, name, args, static_cast<typename Sig::Args*>(nullptr));
    });
  }

  // Runs one call. Unknown names and bad arguments are error values.
  Result<json> invoke(std::string_view object, std::string_view method, const json& args);

  // Lets calls run (start-up has finished).
  void open();
  bool isOpen() const;

  std::vector<std::string> names() const;

 private:
  template <typename R, typename F, typename... A>
  static Result<json> invokeTyped(F& f, const std::string& name, const json& args, std::tuple<A...>*) {
    constexpr size_t n = sizeof...(A);
    if (!args.is_array() || args.size() != n) {
      return fail(fmt::format("参数错误：{} 需要 {} 个参数，收到 {} 个", name, n, args.is_array() ? args.size() : 0));
    }
    return unpack<R>(f, name, args, std::index_sequence_for<A...>{}, static_cast<std::tuple<A...>*>(nullptr));
  }

  template <typename R, typename F, size_t... I, typename... A>
  static Result<json> unpack(F& f, const std::string& name, const json& args, std::index_sequence<I...>, std::tuple<A...>*) {
    std::string problem;
    [[maybe_unused]] auto check = [&](size_t i, bool fits, const char* kind) {
      if (!fits && problem.empty()) problem = fmt::format("参数错误：{} 的第 {} 个参数应为{}", name, i + 1, kind);
    };
    (check(I, detail::Arg<A>::fits(args[I]), detail::Arg<A>::kind), ...);
    if (!problem.empty()) return fail(problem);
    if constexpr (std::is_void_v<R>) {
      f(detail::Arg<A>::get(args[I])...);
      return json(nullptr);
    } else {
      return detail::toReply(f(detail::Arg<A>::get(args[I])...));
    }
  }

  mutable std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
  std::map<std::string, Handler, std::less<>> handlers_;
};

// Parses a call body {"object","method","args"} (args optional: none), runs it and answers
// the reply object {"ok":true,"result":...} or {"ok":false,"error":"..."}.
json handleCall(Registry& registry, std::string_view body);

// The reply object for a result.
json replyJson(const Result<json>& r);

// Named events to every connected page.
class EventHub {
 public:
  using Sink = std::function<void(const std::string& name, const json& data)>;
  int subscribe(Sink sink);
  void unsubscribe(int id);
  void emit(const std::string& name, const json& data);

 private:
  std::mutex mu_;
  int next_ = 1;
  std::map<int, Sink> sinks_;
};

// Runs each call on a task of its own so calls overlap; `drain` waits for running calls.
class TaskRunner {
 public:
  ~TaskRunner();
  void run(std::function<void()> task);
  // Waits until no task runs or `limit` has passed; true when all finished.
  bool drain(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace vlm::bridge
