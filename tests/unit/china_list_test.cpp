#include "legacy/china_list.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using testing::TempDir;
using List = std::vector<std::string>;

List range(const char* a, const char* b) { return ipRangeToCIDRs(*net::parseIp(a), *net::parseIp(b)); }

TEST(IpRangeTest, SmallestCoveringBlocks) {
  EXPECT_EQ(range("10.0.0.1", "10.0.0.6"), (List{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
  EXPECT_EQ(range("0.0.0.0", "255.255.255.255"), (List{"0.0.0.0/0"}));
  EXPECT_EQ(range("1.0.1.0", "1.0.3.255"), (List{"1.0.1.0/24", "1.0.2.0/23"}));
  EXPECT_EQ(range("255.255.255.255", "255.255.255.255"), (List{"255.255.255.255/32"}));
  EXPECT_EQ(range("0.0.0.1", "255.255.255.255").size(), 32u);
  EXPECT_EQ(range("::ffff:10.0.0.0", "10.0.0.3"), (List{"10.0.0.0/30"}));
  EXPECT_TRUE(range("10.0.0.6", "10.0.0.1").empty());
  EXPECT_TRUE(range("10.0.0.1", "2001:db8::1").empty());
  EXPECT_TRUE(range("2001:db8::1", "2001:db8::9").empty());
}

TEST(DropChinaTest, JsonOfAnyShape) {
  auto list = parseDropChinaText(R"({
    "meta": {"version": 3, "ok": true, "note": null},
    "v4": ["1.0.1.0/24", " 1.0.1.0/24 ", "36.0.0.1", "bad", "", 7],
    "deep": [[{"x": ["2400:da00::/32", "2001:db8::1", "1.2.3.4/99"]}]],
    "1.1.1.1": "58.14.0.0/15"
  })");
  ASSERT_TRUE(list) << list.error().text;
  EXPECT_EQ(*list, (List{"1.0.1.0/24", "2400:da00::/32", "36.0.0.1/32", "58.14.0.0/15"}));

  EXPECT_EQ(*parseDropChinaText(R"(["10.0.0.0/8", "2.0.0.0/8"])"), (List{"10.0.0.0/8", "2.0.0.0/8"}));
  EXPECT_TRUE(parseDropChinaText("[]")->empty());
  auto broken = parseDropChinaText(R"({"v4": ["1.0.1.0/24")");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text.find("invalid JSON"), std::string::npos);
}

TEST(DropChinaTest, TextLinesWithRangesAndComments) {
  auto list = parseDropChinaText(
      "# China networks\r\n"
      "// generated\n"
      "\n"
      "1.0.1.0-1.0.3.255\n"
      "  58.14.0.0/15   trailing words\r\n"
      "36.0.0.1\n"
      "2001:db8::1\n"
      "2400:da00::/32\n"
      "9.9.9.9 - 9.9.9.10\n"
      "10.0.0.6-10.0.0.1\n"
      "10.0.0.1-2001:db8::1\n"
      "1.1.1.1-2-3\n"
      "58.14.0.0/15\n"
      "junk");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (List{"1.0.1.0/24", "1.0.2.0/23", "2400:da00::/32", "36.0.0.1/32", "58.14.0.0/15", "9.9.9.9/32"}));
}

TEST(DropChinaTest, AnOverlongLineEndsTheReading) {
  std::string content = "1.0.0.0/8\n" + std::string(70000, 'x') + "\n2.0.0.0/8\n";
  EXPECT_EQ(*parseDropChinaText(content), (List{"1.0.0.0/8"}));
}

struct Layout {
  TempDir dir;
  Paths paths{dir / "a/b/prog", dir / "data"};
  std::string cwd = dir / "cwd";
  Layout() {
    (void)files::makeDirs(dir / "a/b/prog/data", 0755);
    (void)files::makeDirs(cwd, 0755);
  }
  void put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(files::writeAtomic(dir / rel, content, 0644));
  }
};

TEST(DropChinaTest, SearchOrderSkipsUnusableCandidates) {
  Layout l;
  EXPECT_FALSE(loadDropChinaCIDRs(l.paths, l.cwd));  // nothing anywhere: the last read error

  l.put("cwd/drop_china.json", "5.0.0.0/8\n");
  EXPECT_EQ(*loadDropChinaCIDRs(l.paths, l.cwd), (List{"5.0.0.0/8"}));
  l.put("a/drop_china.json", "4.0.0.0/8\n");  // the parent's parent
  EXPECT_EQ(*loadDropChinaCIDRs(l.paths, l.cwd), (List{"4.0.0.0/8"}));
  l.put("a/b/drop_china.json", "3.0.0.0/8\n");  // the parent
  EXPECT_EQ(*loadDropChinaCIDRs(l.paths, l.cwd), (List{"3.0.0.0/8"}));
  l.put("a/b/prog/data/drop_china.json", "[\"2.0.0.0/8\"]");
  EXPECT_EQ(*loadDropChinaCIDRs(l.paths, l.cwd), (List{"2.0.0.0/8"}));

  // A first candidate without a usable entry, or with broken JSON, does not stop the search.
  l.put("a/b/prog/drop_china.json", "# nothing here\n");
  EXPECT_EQ(*loadDropChinaCIDRs(l.paths, l.cwd), (List{"2.0.0.0/8"}));
  l.put("a/b/prog/drop_china.json", "{broken");
  EXPECT_EQ(*loadDropChinaCIDRs(l.paths, l.cwd), (List{"2.0.0.0/8"}));
  l.put("a/b/prog/drop_china.json", "1.0.0.0/8");
  EXPECT_EQ(*loadDropChinaCIDRs(l.paths, l.cwd), (List{"1.0.0.0/8"}));
}

TEST(DropChinaTest, EveryCandidateEmptyOrBroken) {
  Layout l;
  for (const char* rel : {"a/b/prog/drop_china.json", "a/b/prog/data/drop_china.json", "a/b/drop_china.json",
                          "a/drop_china.json", "cwd/drop_china.json"}) {
    l.put(rel, "# empty\n");
  }
  EXPECT_EQ(loadDropChinaCIDRs(l.paths, l.cwd).error().text, "drop_china.json not found");
  l.put("a/drop_china.json", "[1,");
  EXPECT_NE(loadDropChinaCIDRs(l.paths, l.cwd).error().text.find("invalid JSON"), std::string::npos);
}

}  // namespace
}  // namespace vlm
