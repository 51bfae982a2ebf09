#include "app/trace.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fake/fake_clock.hpp"
#include "test_support.hpp"
#include "util/files.hpp"
#include "util/time_format.hpp"

namespace vlm {
namespace {

using namespace std::chrono;
using testing::TempDir;

const system_clock::time_point kT = system_clock::time_point(seconds(1767323045)) + nanoseconds(120000000);

std::string readEvents(const TempDir& dir, const std::string& name = "events.jsonl") {
  auto r = files::readAll(dir / name);
  return r ? *r : std::string("<missing>");
}

TEST(TraceTest, RecordIsOneSortedCompactLine) {
  TempDir dir;
  platform::FakeClock clock(kT);
  Tracer t(dir / "data", "0123456789abcdef", clock);
  t.Trace("connect.finish", R"({"stage":"core_start","duration_ms":12,"result":"failed","running":false})");
  EXPECT_EQ(readEvents(dir, "data/events.jsonl"),
            R"({"detail":{"duration_ms":12,"result":"failed","running":false,"stage":"core_start"},)"
            R"("event":"connect.finish","session":"0123456789abcdef","time":"2026-01-02T03:04:05.12Z","version":"2.1.9"})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "data/events.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(TraceTest, TimeDropsTrailingZerosOfTheFraction) {
  struct Case {
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "2026-01-02T03:04:05Z"},
      {nanoseconds(500000000), "2026-01-02T03:04:05.5Z"},
      {nanoseconds(1), "2026-01-02T03:04:05.000000001Z"},
      {nanoseconds(123456780), "2026-01-02T03:04:05.12345678Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339NanoUTC(system_clock::time_point(seconds(1767323045)) + c.frac), c.want);
  }
}

TEST(TraceTest, EventNamesOutsideTheTokenSetWriteNothing) {
  for (std::string name : {std::string("ui action"), std::string(""), std::string(101, 'a'), std::string("a@b"),
                           std::string("ev\n")}) {
    TempDir dir;
    platform::FakeClock clock(kT);
    Tracer(dir.path(), "s", clock).Trace(name, "{}");
    EXPECT_EQ(files::fileSize(dir / "events.jsonl"), -1) << name;
  }
  TempDir dir;
  platform::FakeClock clock(kT);
  Tracer(dir.path(), "s", clock).Trace(std::string(100, 'a'), "{}");
  EXPECT_GT(files::fileSize(dir / "events.jsonl"), 0);
}

TEST(TraceTest, DetailKeepsOnlyAllowedKeysOfTheirKind) {
  struct Case {
    const char* detail;
    json want;
  } cases[] = {
      {R"({"node_id":"user@example.com","protocol":"reality"})", {{"protocol", "reality"}}},
      {R"({"node_id":"a+b","action":"x=y","path":"connection"})", {{"path", "connection"}}},
      {R"({"duration_ms":"12"})", json::object()},
      {R"({"duration_ms":12,"status":200.5,"count":-3})", {{"duration_ms", 12}, {"status", 200.5}, {"count", -3}}},
      {R"({"running":"true","tun":true,"legacy_success":0})", {{"tun", true}}},
      {R"({"token":"abc","email":"a","password":"p","stage":"ok"})", {{"stage", "ok"}}},
      {R"({"reason":null,"result":["ok"],"request_id":{"a":1}})", json::object()},
      {"not json", json::object()},
      {R"(["stage","x"])", json::object()},
      {"null", json::object()},
      {R"("text")", json::object()},
  };
  for (const auto& c : cases) EXPECT_EQ(filterTraceDetail(parseJson(c.detail).value_or(json())), c.want) << c.detail;

  json longText = {{"stage", std::string(101, 'x')}, {"result", std::string(100, 'y')}};
  EXPECT_EQ(filterTraceDetail(longText), (json{{"result", std::string(100, 'y')}}));
}

TEST(TraceTest, TraceFromObjectAndFromNone) {
  TempDir dir;
  platform::FakeClock clock(kT);
  Tracer t(dir.path(), "s", clock);
  t.trace("app.shutdown");
  t.trace("app.start", json{{"stage", "startup"}});
  std::string text = readEvents(dir);
  EXPECT_NE(text.find(R"({"detail":{},"event":"app.shutdown")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"detail":{"stage":"startup"},"event":"app.start")"), std::string::npos) << text;
  // A page's detail nested 250,000 deep is unreadable: the event is kept, the detail dropped.
  t.Trace("app.ready", R"({"stage":"ok","x":)" + std::string(250000, '[') + std::string(250000, ']') + "}");
  EXPECT_NE(readEvents(dir).find(R"({"detail":{},"event":"app.ready")"), std::string::npos);
}

TEST(TraceTest, RotatesOnlyAboveOneMebibyteAndKeepsThreeGenerations) {
  TempDir dir;
  platform::FakeClock clock(kT);
  Tracer t(dir.path(), "s", clock);
  const std::string base = dir / "events.jsonl";

  ASSERT_TRUE(files::writeAtomic(base, std::string(1048576, 'a'), 0600));
  t.Trace("x", "{}");
  EXPECT_EQ(files::fileSize(base + ".1"), -1) << "exactly 1 MiB must not rotate";

  ASSERT_TRUE(files::writeAtomic(base, std::string(1048577, 'b'), 0600));
  ASSERT_TRUE(files::writeAtomic(base + ".1", "one", 0600));
  ASSERT_TRUE(files::writeAtomic(base + ".2", "two", 0600));
  ASSERT_TRUE(files::writeAtomic(base + ".3", "three", 0600));
  t.Trace("y", "{}");
  EXPECT_EQ(files::fileSize(base + ".1"), 1048577);
  EXPECT_EQ(readEvents(dir, "events.jsonl.2"), "one");
  EXPECT_EQ(readEvents(dir, "events.jsonl.3"), "two");
  std::string fresh = readEvents(dir);
  EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1);
  EXPECT_NE(fresh.find(R"("event":"y")"), std::string::npos);
}

TEST(TraceTest, UnwritableFolderIsSilent) {
  TempDir dir;
  ASSERT_TRUE(files::writeAtomic(dir / "file", "x", 0600));
  platform::FakeClock clock(kT);
  Tracer(dir / "file/sub", "s", clock).Trace("x", "{}");  // a file where the folder should be
  SUCCEED();
}

TEST(TraceTest, ScrubLogRedactsSecretsInOrder) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"sent Authorization header with Bearer abc.DEF-123_~+/=", "sent Authorization header with Bearer [REDACTED]"},
      // The key form is caught twice: the credential first, then the value after the key.
      {"Authorization: Bearer abc.DEF-123_~+/=", "Authorization: [REDACTED] [REDACTED]"},
      {R"({"password":"hunter2","user":"x"})", R"({"password":[REDACTED],"user":"x"})"},
      {"token=abc123; next", "token=[REDACTED]; next"},
      {R"("Private_Key" : "k e y")", R"("Private_Key" : [REDACTED])"},
      {"open https://api.velmora.test/new-service/sub/AbC123?x=1 now", "open [REDACTED_LINK] now"},
      {"https://h.example/sub/xyz", "[REDACTED_LINK]"},
      {"vless://123e4567-e89b-12d3-a456-426614174000@h:443?s=1#n", "[REDACTED_LINK]"},
      {"HY2://pass@h:443", "[REDACTED_LINK]"},
      {"id 123E4567-E89B-12D3-A456-426614174000 seen", "id [REDACTED_UUID] seen"},
      {"mail me: first.last+tag@mail.example.co.uk.", "mail me: [REDACTED_EMAIL]."},
      {"sent bearer abc.DEF-123 again", "sent Bearer [REDACTED] again"},
      {R"({"short_id":"0123abcd","x":1})", R"({"short_id":[REDACTED],"x":1})"},
      {"public_key=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw end", "public_key=[REDACTED] end"},
      {R"({"uuid":"not-a-uuid-form"})", R"({"uuid":[REDACTED]})"},
      {"nothing secret here", "nothing secret here"},
      // The user information of any URL goes, before the e-mail pattern could see half of it.
      {"https_proxy=http://alice:S3cretPw@127.0.0.1:3128", "https_proxy=http://[REDACTED]@127.0.0.1:3128"},
      {"HTTP_PROXY=http://bob:Hunter2@proxy.corp.example:8080", "HTTP_PROXY=http://[REDACTED]@proxy.corp.example:8080"},
      {R"({"url":"socks5h://u:p@ss'w@[::1]:1080/x@y"})", R"({"url":"socks5h://[REDACTED]@[::1]:1080/x@y"})"},
      {"two ftp://a@h1 and HTTPS://b:c@h2/p?q=d@e#f@g", "two ftp://[REDACTED]@h1 and HTTPS://[REDACTED]@h2/p?q=d@e#f@g"},
      {"no user: https://h.example/a@b, ://x@y, http://h:1", "no user: https://h.example/a@b, ://x@y, http://h:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrubLog(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vlm
