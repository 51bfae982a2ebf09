/*
 * Checks how a China address list is read, from single ranges up to the search for the file on
 * disk. ipRangeToCIDRs turns a range into blocks, parseDropChinaText reads either JSON or plain
 * lines into a sorted list without duplicates, and loadDropChinaCIDRs tries several folders until
 * one file gives entries. Two tests compare against an independent reference: a std::set for the
 * sorting and nlohmann's parser for the JSON walk.
 */
#include "legacy/china_list.hpp"
#include "legacy/json_texts.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "test_support.hpp"
#include "util/files.hpp"
#include "util/json.hpp"

namespace vlm {
namespace {

using testing::TempDir;
using List = std::vector<std::string>;

// Both texts must be valid addresses, since the parse results are dereferenced unchecked.
List range(const char* a, const char* b) { return ipRangeToCIDRs(*net::parseIp(a), *net::parseIp(b)); }

TEST(IpRangeTest, SmallestCoveringBlocks) {
  EXPECT_EQ(range("10.0.0.1", "10.0.0.6"), (List{"10.0.0.1/32", "10.0.0.2/31", "10.0.0.4/31", "10.0.0.6/32"}));
  EXPECT_EQ(range("0.0.0.0", "255.255.255.255"), (List{"0.0.0.0/0"}));
  EXPECT_EQ(range("1.0.1.0", "1.0.3.255"), (List{"1.0.1.0/24", "1.0.2.0/23"}));
  EXPECT_EQ(range("255.255.255.255", "255.255.255.255"), (List{"255.255.255.255/32"}));
  // All addresses but the first: blocks of 1, 2, 4 and so on up to 2^31 add up to 2^32 - 1, which
  // takes 32 of them.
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

  // The order is by bytes, not by number: "10." sorts before "2.".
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
  // The 70000-character line stops the reading without an error: the entry before it is kept and
  // the one after it is lost.
  std::string content = "1.0.0.0/8\n" + std::string(70000, 'x') + "\n2.0.0.0/8\n";
  EXPECT_EQ(*parseDropChinaText(content), (List{"1.0.0.0/8"}));
}

TEST(DropChinaTest, LargeListsComeOutUniqueInByteOrder) {
  // Enough entries that every pass of the sort runs, with shared prefixes and duplicates.
  std::mt19937 rng(3);
  std::string content;
  std::set<std::string> expected;
  for (int i = 0; i < 20000; ++i) {
    // About a quarter of the addresses fall in 10.0.x.x to share a prefix. Host bits are left set,
    // so an entry must come out exactly as written.
    uint32_t v = rng() % 4 == 0 ? (0x0a000000u | (rng() & 0xffff)) : rng();
    std::string cidr = fmt::format("{}.{}.{}.{}/{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255, 8 + rng() % 25);
    // Every third entry is written twice, which guarantees duplicates.
    content += cidr + (i % 3 ? "\n" : "\n" + cidr + "\n");
    expected.insert(cidr);
  }
  auto list = parseDropChinaText(content);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, List(expected.begin(), expected.end()));
}

// The list's JSON walk is our own scanner; a full parser is the reference for what is JSON.
TEST(DropChinaTest, JsonWalkAgreesWithAFullParser) {
  // Covers trailing commas, odd numbers, lone surrogates, bad UTF-8 and nesting. The text with a
  // NUL inside needs its length of 7 spelled out, or it would end at the NUL.
  const std::string cases[] = {
      R"({"a": ["x", {"k": "y"}], "b": "z"})", R"(["\u00e9\ud83d\ude00\/\"", 1.5e3, -0, true, false, null])",
      "[]", "{}", " [ ] ", R"([1,])", R"({"a":1,})", R"({"a" 1})", R"(["a"] x)", "[01]", "[1.]", "[.5]", "[-]",
      "[1e400]", "[1e-400]", "[123456789012345678901234567890]", R"(["\ud800"])", R"(["\udc00"])",
      R"(["\ud800\u0041"])", R"(["\x"])", "[\"a\tb\"]", "[\"\xc3\xa9\"]", "[\"\xc3\"]", "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]", "[\"\xe2\x82\"]", "[tru]", "[nul]", "[\"unterminated]", "{\"k\":\"v\"}}", "[[[[]]]]",
      "[1 2]", "{1:2}", "[\"a\"\n,\r\"b\"]", std::string("[\"a\0b\"]", 7), "[\"\\u12\"]",
  };
  for (const auto& doc : cases) {
    std::vector<std::string> ours, reference;
    auto ok = forEachJsonText(doc, [&](std::string_view t) { ours.emplace_back(t); });
    bool accepted = json::accept(doc);
    EXPECT_EQ(ok.has_value(), accepted) << doc;
    if (!ok || !accepted) continue;
    std::function<void(const json&)> walk = [&](const json& v) {
      if (v.is_string()) reference.push_back(v.get<std::string>());
      for (const auto& e : v) {
        // Iterating over a plain nlohmann value yields that value itself, so without this check
        // the walk would recurse endlessly.
        if (v.is_structured()) walk(e);
      }
    };
    walk(json::parse(doc));
    // nlohmann's objects are sorted by key, so only arrays keep document order to compare.
    if (json::parse(doc).is_array()) EXPECT_EQ(ours, reference) << doc;
  }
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

  // Files are added from the last candidate to the first, and the earlier ones stay in place, so
  // each new file must win over those already there.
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
  // The empty file in cwd comes later in the search, yet the JSON error from a/ is what gets
  // reported.
  EXPECT_NE(loadDropChinaCIDRs(l.paths, l.cwd).error().text.find("invalid JSON"), std::string::npos);
}

}  // namespace
}  // namespace vlm
