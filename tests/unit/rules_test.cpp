/*
 * Checks how typed routing rules become stored ones. A single entry is first reduced to a
 * lower-case address or base domain; whole lists are then split, merged and sorted, and a target
 * in both lists is kept only in the direct one. The RuleOpsTest cases run the operations that
 * apply these steps to the saved state and read the result back with LoadState. A refused change
 * and a failed save are both covered, and they differ in the record they return.
 */
#include "legacy/rules.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using testing::TempDir;

TEST(RuleTargetTest, NormalisesTypedText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://Mail.Example.COM/inbox?x=1#top", "example.com"},
      {"*.news.example.com", "example.com"},
      {"example.com:8443", "example.com"},
      {"  192.0.2.1  ", "192.0.2.1"},
      {"[2001:DB8::1]:443", "2001:db8::1"},
      {"192.0.2.0/24", "192.0.2.0"},
      {"localhost", "localhost"},
      {"com", "com"},
      {"www.bbc.co.uk", "bbc.co.uk"},
      {"foo.github.io", "foo.github.io"},
      {"a.foo.github.io", "foo.github.io"},
      {"user@Example.org", "example.org"},
      {".example.com.", "example.com"},
      {"*.", "*"},  // the dot goes before the wildcard could be removed
      {"http://[::ffff:192.0.2.9]/", "192.0.2.9"},
      {"2001:DB8:0:0::1", "2001:db8::1"},  // a bare IPv6 address
      {"ＥＸＡＭＰＬＥ.com", "ｅｘａｍｐｌｅ.com"},  // Unicode letters are lower-cased too
      {"\u3000example.net\u00a0", "example.net"},   // Unicode white space is trimmed
      {"", ""},
      {"   ", ""},
      {"...", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeRuleTarget(c.in), c.out) << c.in;
}

TEST(RuleTargetTest, UnparsableTextIsKeptNotRejected) {
  // A space inside a host makes the text no URL; the steps still give a stored target.
  EXPECT_FALSE(normalizeRuleTarget("a.com b.com").empty());
  EXPECT_EQ(normalizeRuleTarget("example.com:abc"), "rule://example.com:abc");
}

TEST(RuleTextTest, SplitsOnlyAtLineFeedsCommasAndSemicolons) {
  // The carriage return disappears by trimming, not by splitting. A space inside a piece stays, so
  // "d.com e.com" is one entry, and empty pieces are dropped.
  EXPECT_EQ(splitDomains(" a.com\r\nb.com , c.com;;d.com e.com\n\n"),
            (std::vector<std::string>{"a.com", "b.com", "c.com", "d.com e.com"}));
  // Splitting keeps duplicates; it is the set built below that merges them.
  EXPECT_EQ(splitDomains("x.com,x.com"), (std::vector<std::string>{"x.com", "x.com"}));
  EXPECT_TRUE(splitDomains(" \n,; ").empty());

  RuleSet set = ruleSetFromText("b.com\nA.COM,www.a.com;10.0.0.1\n\n");
  EXPECT_EQ(ruleTextFromSet(set), "10.0.0.1\na.com\nb.com");
  EXPECT_EQ(ruleTextFromSet({}), "");
}

TEST(RuleTextTest, DirectWinsOverProxy) {
  auto [proxy, direct] =
      normalizeExclusiveRuleTexts("mail.example.com\nexample.com\nexample.net,example.org;", "Example.NET");
  EXPECT_EQ(proxy, "example.com\nexample.org");
  EXPECT_EQ(direct, "example.net");
}

struct StateFixture {
  TempDir dir;
  // Declared after dir because its initialiser uses dir.
  LegacyApp app{Paths{dir / "prog", dir / "data"}, [](int) {}};
  std::string file() const { return *files::readAll(app.paths().statePath()); }
  bool exists() const { return files::fileSize(app.paths().statePath()) >= 0; }
};

TEST(RuleOpsTest, SaveRuleTextsStoresBothListsAndKeepsTheRest) {
  StateFixture f;
  // Set first, so that the later check of ProxyAllApps shows that saving rules leaves other fields
  // alone.
  ASSERT_FALSE(SetProxyAllApps(f.app, true).error);
  auto r = SaveRuleTexts(f.app, "mail.example.com\nexample.com\nexample.net,example.org;example.net", "Example.NET");
  ASSERT_FALSE(r.error);
  AppState s = f.app.LoadState();
  EXPECT_EQ(s.ProxyDomains, "example.com\nexample.org");
  EXPECT_EQ(s.DirectDomains, "example.net");
  EXPECT_TRUE(s.ProxyAllApps);
  EXPECT_EQ(s, r.state);

  ASSERT_FALSE(SaveRuleTexts(f.app, "", "").error);
  s = f.app.LoadState();
  EXPECT_EQ(s.ProxyDomains, "");
  EXPECT_EQ(s.DirectDomains, "");
}

TEST(RuleOpsTest, SetDomainRouteMovesATargetBetweenLists) {
  StateFixture f;
  ASSERT_FALSE(SaveRuleTexts(f.app, "example.com\nb.com", "").error);

  auto r = SetDomainRoute(f.app, "www.example.com", "direct");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(f.app.LoadState().ProxyDomains, "b.com");
  EXPECT_EQ(f.app.LoadState().DirectDomains, "example.com");

  // The route name is trimmed and its case ignored, unlike a routing mode.
  r = SetDomainRoute(f.app, "example.com", "  Proxy ");
  ASSERT_FALSE(r.error) << r.error->text;
  EXPECT_EQ(f.app.LoadState().ProxyDomains, "b.com\nexample.com");
  EXPECT_EQ(f.app.LoadState().DirectDomains, "");
}

TEST(RuleOpsTest, SetDomainRouteRewritesLegacyListsInCanonicalForm) {
  StateFixture f;
  {
    // saveStateLocked is called with mu held; the inner block releases it before the operation
    // under test runs.
    std::lock_guard lock(f.app.mu);
    AppState s;
    s.ProxyDomains = "Z.com, www.a.com;a.com";
    ASSERT_TRUE(f.app.saveStateLocked(s));
  }
  // c.com only joins the direct list, yet the proxy list is rewritten too: its three old entries
  // become two, sorted.
  ASSERT_FALSE(SetDomainRoute(f.app, "c.com", "direct").error);
  EXPECT_EQ(f.app.LoadState().ProxyDomains, "a.com\nz.com");
}

TEST(RuleOpsTest, RefusalsSaveNothing) {
  struct Case {
    const char* target;
    const char* route;
    const char* error;
  } cases[] = {
      {"   ", "proxy", "domain is empty"},
      {"...", "direct", "domain is empty"},
      {"example.com", "block", "unknown route"},
      {"example.com", "", "unknown route"},
  };
  StateFixture f;
  for (const auto& c : cases) {
    auto r = SetDomainRoute(f.app, c.target, c.route);
    ASSERT_TRUE(r.error) << c.target << " " << c.route;
    EXPECT_EQ(r.error->text, c.error);
    // A refusal returns a default record, whereas a failed save returns the changed one.
    EXPECT_EQ(r.state, AppState{});
    EXPECT_FALSE(f.exists());
  }
}

TEST(RuleOpsTest, AFailedSaveReturnsTheChangedRecordAndTheError) {
  TempDir dir;
  // The data folder's place is taken by a file, so the save cannot succeed.
  ASSERT_TRUE(files::writeAtomic(dir / "data", "x", 0644));
  LegacyApp app{Paths{dir / "prog", dir / "data"}, [](int) {}};
  auto r = SaveRuleTexts(app, "example.com", "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.state.ProxyDomains, "example.com");
  EXPECT_FALSE(r.asResult());
}

}  // namespace
}  // namespace vlm
