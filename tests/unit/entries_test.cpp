#include "legacy/entries.hpp"

#include <httplib.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "test_support.hpp"
#include "util/crypto.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

const std::string kLinkA = "vless://11111111-2222-3333-4444-555555555555@a.example.com:443?security=tls#HK+01";
const std::string kLinkB = "hysteria2://secret@b.example.com:8443#%E6%97%A5%E6%9C%AC";
const std::string kLinkC = "hy2://secret@c.example.com";

TEST(NodeLinkTest, TagsComeFromTheFragmentDecodedTwice) {
  struct Case {
    std::string link;
    std::string tag;
  } cases[] = {
      {kLinkA, "HK 01"},
      {"vless://id@h.test#HK%2B01", "HK 01"},
      {"vless://id@h.test##x", "x"},                 // one further leading "#" is dropped
      {"vless://id@h.test#%2523x", "#x"},            // ... but only before the second decoding
      {"  vless://id@h.test#%20padded%20  ", " padded "},  // untrimmed
      {kLinkB, "日本"},
      {kLinkC, "vless-node"},
      {"hysteria2://id@h.test#%20%20", "vless-node"},
      {"vless://id@h.test#", "vless-node"},
      {"vless://id@h.test#100%25", "vless-node"},   // the second decoding fails
      {"vless://id@[::1#x", "vless-node"},          // not a URL
  };
  for (const auto& c : cases) EXPECT_EQ(parseVlessTag(c.link), c.tag) << c.link;
}

TEST(NodeLinkTest, SingleLinksAndIds) {
  EXPECT_TRUE(isSingleNodeLink("  VLESS://x@y"));
  EXPECT_TRUE(isSingleNodeLink("hy2://x@y"));
  EXPECT_TRUE(isSingleNodeLink("Hysteria2://x@y"));
  EXPECT_FALSE(isSingleNodeLink("vmess://x@y"));
  EXPECT_FALSE(isSingleNodeLink("https://sub.example.com/list"));

  EXPECT_EQ(nodeID("abc", 3), "900150983cd24fb0-3");
  EXPECT_EQ(nodeID("", 0), "d41d8cd98f00b204-0");
}

TEST(NodeLinkTest, Base64StrictStandardAlphabet) {
  EXPECT_EQ(decodeBase64Text("aGVsbG8="), "hello");
  EXPECT_EQ(decodeBase64Text("aGVsbG8"), "hello");  // no padding
  EXPECT_EQ(decodeBase64Text(" aGVs\r\nbG8=\n"), "hello");
  EXPECT_EQ(decodeBase64Text("aGVsbG8=="), "");
  EXPECT_EQ(decodeBase64Text("aGVs bG8="), "");
  EXPECT_EQ(decodeBase64Text("-_8="), "");  // URL-safe alphabet refused
  EXPECT_EQ(decodeBase64Text("+/8="), "\xfb\xff");
  EXPECT_EQ(decodeBase64Text("a"), "");
  EXPECT_EQ(decodeBase64Text("\r\n"), "");
}

std::string wrappedBase64(const std::string& text) {
  std::string b64 = crypto::base64(text), out;
  for (size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

TEST(SubscriptionTest, BodyForms) {
  std::string list = kLinkA + "\n" + kLinkB + "\n" + kLinkC + "\n";
  // Base64 wrapped at 76 with CRLF decodes as one block.
  std::string wrapped = wrappedBase64(list + list);
  ASSERT_GT(wrapped.find("\r\n"), 0u);
  auto nodes = nodesFromSubscriptionBody(wrapped);
  ASSERT_TRUE(nodes) << nodes.error().text;
  ASSERT_EQ(nodes->size(), 6u);
  EXPECT_EQ((*nodes)[0], (Node{nodeID(kLinkA, 0), "HK 01", kLinkA}));
  EXPECT_EQ((*nodes)[5].ID, nodeID(kLinkC, 5));

  // Plain text, a comment line first: the link's index counts the comment.
  nodes = nodesFromSubscriptionBody("# my nodes\r\n  " + kLinkA + "  \r\n\r\nvmess://skip\n" + kLinkB);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].ID, nodeID(kLinkA, 1));
  EXPECT_EQ((*nodes)[0].Link, kLinkA);
  EXPECT_EQ((*nodes)[1].ID, nodeID(kLinkB, 4));

  // A plain list of only Hysteria2 links is plain text as well.
  nodes = nodesFromSubscriptionBody(kLinkB + "\n" + kLinkC);
  ASSERT_TRUE(nodes);
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[1].Link, kLinkC);

  // Without any link scheme the body counts as Base64, and text that is not yields nothing.
  for (const std::string& body : {std::string("<html><body>502 Bad Gateway</body></html>"),
                                  std::string(), wrappedBase64("vmess://a\nss://b\n")}) {
    auto none = nodesFromSubscriptionBody(body);
    ASSERT_FALSE(none) << body;
    EXPECT_EQ(none.error().text, "no vless/hysteria2 nodes parsed");
  }
}

struct Server {
  httplib::Server http;
  std::thread thread;
  int port = 0;
  Server() {
    std::string list = "# nodes\n" + kLinkA + "\n" + kLinkB + "\n";
    http.Get("/sub", [list](const httplib::Request&, httplib::Response& res) {
      res.set_content(wrappedBase64(list), "text/plain");
    });
    http.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/sub"); });
    http.Get("/error", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html>oops</html>", "text/html");
    });
    http.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(kMaxSubscriptionBytes + 1, 'A'), "text/plain");
    });
    port = http.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(5ms);
  }
  ~Server() {
    http.stop();
    thread.join();
  }
  std::string url(const char* path) const { return fmt::format("http://127.0.0.1:{}{}", port, path); }
};

struct StateFixture {
  TempDir dir;
  LegacyApp app{Paths{dir / "prog", dir / "data"}, [](int) {}};
  std::chrono::system_clock::time_point t0 = std::chrono::system_clock::now();
};

TEST(EntriesTest, SaveSelectDeleteFollowTheStoredList) {
  StateFixture f;
  EXPECT_EQ(SaveEntry(f.app, "  \n", f.t0).error->text, "empty source");

  auto r = SaveEntry(f.app, "  https://sub.example.com/a  ", f.t0);
  ASSERT_FALSE(r.error);
  auto r2 = SaveEntry(f.app, kLinkA, f.t0 + 1500ms);
  ASSERT_FALSE(r2.error);
  AppState s = f.app.LoadState();
  ASSERT_EQ(s.Entries->size(), 2u);
  const Entry sub = (*s.Entries)[1];
  EXPECT_EQ(sub.Source, "https://sub.example.com/a");
  EXPECT_EQ(sub.Name, "订阅");
  EXPECT_EQ(sub.Type, "subscription");
  EXPECT_EQ((*s.Entries)[0].Name, "HK 01");
  EXPECT_EQ((*s.Entries)[0].Type, "node");
  EXPECT_EQ(s.SelectedEntryID, (*s.Entries)[0].ID);
  EXPECT_EQ(sub.ID, entryID(f.t0));
  EXPECT_EQ(sub.ID.size(), 24u);
  EXPECT_EQ(sub.ID[14], '.');

  // The same source again: one entry, first id, selected, order unchanged.
  ASSERT_FALSE(SaveEntry(f.app, "https://sub.example.com/a", f.t0 + 5s).error);
  s = f.app.LoadState();
  ASSERT_EQ(s.Entries->size(), 2u);
  EXPECT_EQ((*s.Entries)[1], sub);
  EXPECT_EQ(s.SelectedEntryID, sub.ID);

  ASSERT_FALSE(SelectEntry(f.app, "no-such-id").error);
  EXPECT_EQ(f.app.LoadState().SelectedEntryID, "no-such-id");
  EXPECT_EQ(ParseSelectedNodes(f.app).error().text, "no selected entry");
  ASSERT_FALSE(SelectEntry(f.app, sub.ID).error);

  ASSERT_FALSE(DeleteEntry(f.app, "unknown").error);
  EXPECT_EQ(f.app.LoadState().Entries->size(), 2u);
  ASSERT_FALSE(DeleteEntry(f.app, sub.ID).error);
  s = f.app.LoadState();
  EXPECT_EQ(s.SelectedEntryID, "");
  ASSERT_EQ(s.Entries->size(), 1u);
  ASSERT_FALSE(DeleteEntry(f.app, s.Entries->front().ID).error);
  EXPECT_NE(files::readAll(f.app.paths().statePath())->find("\"entries\": []"), std::string::npos);
}

TEST(EntriesTest, SavingAgainCorrectsTheTypeNotTheName) {
  StateFixture f;
  {
    std::lock_guard lock(f.app.mu);
    AppState s;
    s.Entries = std::vector<Entry>{{"1", "old name", kLinkA, "subscription"}};
    ASSERT_TRUE(f.app.saveStateLocked(s));
  }
  ASSERT_FALSE(SaveEntry(f.app, kLinkA, f.t0).error);
  AppState s = f.app.LoadState();
  EXPECT_EQ(s.Entries->front(), (Entry{"1", "old name", kLinkA, "node"}));
  EXPECT_EQ(s.SelectedEntryID, "1");
}

TEST(EntriesTest, SelectedEntryGivesItsNodes) {
  StateFixture f;
  EXPECT_EQ(ParseSelectedNodes(f.app).error().text, "no selected entry");

  ASSERT_FALSE(SaveEntry(f.app, kLinkB, f.t0).error);
  auto single = ParseSelectedNodes(f.app);
  ASSERT_TRUE(single);
  EXPECT_EQ(*single, (std::vector<Node>{{nodeID(kLinkB, 0), "日本", kLinkB}}));

  Server server;
  ASSERT_FALSE(SaveEntry(f.app, server.url("/moved"), f.t0 + 1s).error);
  auto nodes = ParseSelectedNodes(f.app);
  ASSERT_TRUE(nodes) << nodes.error().text;
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].ID, nodeID(kLinkA, 1));
  EXPECT_EQ((*nodes)[1].ID, nodeID(kLinkB, 2));
  EXPECT_EQ(*ParseSelectedNodes(f.app), *nodes);  // stable ids

  ASSERT_FALSE(SaveEntry(f.app, server.url("/error"), f.t0 + 2s).error);
  EXPECT_EQ(ParseSelectedNodes(f.app).error().text, "no vless/hysteria2 nodes parsed");

  ASSERT_FALSE(SaveEntry(f.app, server.url("/huge"), f.t0 + 3s).error);
  EXPECT_EQ(ParseSelectedNodes(f.app).error().text, "subscription is larger than 16 MiB");

  // Transport failures pass through with their own text; only http and https are fetched.
  for (const char* source : {"http://127.0.0.1:1/sub", "file:///etc/passwd", "ftp://127.0.0.1/list"}) {
    auto refused = parseNodesForEntry(Entry{"x", "订阅", source, "subscription"}, subscriptionClientOptions(defaultSettings()));
    ASSERT_FALSE(refused) << source;
    EXPECT_NE(refused.error().text, "no vless/hysteria2 nodes parsed") << source;
  }
}

}  // namespace
}  // namespace vlm
