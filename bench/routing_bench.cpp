// Routing hot paths: the China address list read and a whole configuration built from it (an
// 8,000-line text list and a 1 MiB JSON list), and typed-target normalisation. Goals: a
// configuration in 10 ms or less, one million targets per second or more.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <random>

#include "legacy/china_list.hpp"
#include "legacy/config_builder.hpp"
#include "legacy/rules.hpp"
#include "util/files.hpp"

namespace {

using namespace vlm;

// Owns a fresh temporary directory for as long as the object lives. Pass it by reference: a copy's
// destructor would delete the directory under the original.
struct Folder {
  std::string path;
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vlm-bench-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable string rather than a literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~Folder() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Most significant byte first: 0xC0000201 gives 192.0.2.1.
std::string address(uint32_t v) { return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255); }

// Ranges, networks and single addresses mixed, with a few comments: the shape real lists have.
std::string textList(int lines) {
  // The fixed seed gives the same list on every run, so timings stay comparable.
  std::mt19937 rng(7);
  std::string out = "# China networks\n";
  for (int i = 0; i < lines; ++i) {
    uint32_t base = rng() & 0xffffff00u;
    switch (i % 4) {
      // The start ends in 0 to 15 and the end in 200 to 255, so a range is never reversed and
      // never leaves its /24.
      case 0: out += fmt::format("{}-{}\n", address(base + (rng() & 15)), address(base + 200 + (rng() & 55))); break;
      // A /20 has 12 host bits; the mask clears them so that the network address is aligned.
      case 1: out += fmt::format("{}/{}\n", address(base & 0xfffff000u), 20); break;
      case 2: out += fmt::format("{}/24 trailing note\n", address(base)); break;
      default: out += address(base + 1) + "\n"; break;
    }
  }
  return out;
}

std::string jsonList(size_t bytes) {
  std::mt19937 rng(11);
  std::string out = "{\"name\":\"cn\",\"v4\":[";
  bool first = true;
  // Size is tested before each append, so the result passes the requested bytes by at most one
  // entry and the closing brackets.
  while (out.size() < bytes) {
    if (!first) out += ',';
    first = false;
    uint32_t base = rng() & 0xffffff00u;
    // Three draws in four give a /24, the rest a single address ending in .5.
    out += (rng() & 3) ? fmt::format("\"{}/24\"", address(base)) : fmt::format("\"{}\"", address(base + 5));
  }
  out += "]}";
  return out;
}

const json kOutbound = json{{"type", "vless"}, {"tag", "proxy"}, {"server", "line.example.com"}, {"server_port", 443}};

// The builder gets paths, not the list content, so the file has to be on disk before the timed
// loop starts.
void buildWith(benchmark::State& state, const std::string& listContent) {
  Folder dir;
  Paths paths{dir.path + "/prog", dir.path + "/data"};
  (void)files::makeDirs(paths.baseDir, 0755);
  (void)files::writeAtomic(paths.baseDir + "/drop_china.json", listContent, 0644);
  size_t entries = 0;
  for (auto _ : state) {
    json config = buildConfigWithOutbound(paths, dir.path, kOutbound, "rule_v4", "example.com\ngoogle.com",
                                          "example.net\n192.0.2.7");
    const json& rules = config["route"]["rules"];
    // Counts on the address rule being next to last; if the builder reorders its rules, this must
    // follow.
    entries = rules[rules.size() - 2]["ip_cidr"].size();
    benchmark::DoNotOptimize(config);
  }
  state.counters["cidrs"] = double(entries);
  state.counters["list_bytes"] = double(listContent.size());
}

void BM_BuildConfig_TextList8000(benchmark::State& state) { buildWith(state, textList(8000)); }
void BM_BuildConfig_JsonList1MiB(benchmark::State& state) { buildWith(state, jsonList(1u << 20)); }

void BM_ParseOnly_TextList8000(benchmark::State& state) {
  std::string content = textList(8000);
  for (auto _ : state) benchmark::DoNotOptimize(parseDropChinaText(content));
}

void BM_ParseOnly_JsonList1MiB(benchmark::State& state) {
  std::string content = jsonList(1u << 20);
  for (auto _ : state) benchmark::DoNotOptimize(parseDropChinaText(content));
}

void BM_NormalizeRuleTarget(benchmark::State& state) {
  const std::vector<std::string> inputs = {
      "https://Mail.Example.COM/inbox?x=1", "*.news.example.com", "example.com:8443", "  192.0.2.1  ",
      "[2001:DB8::1]:443", "192.0.2.0/24", "localhost", "com", "www.bbc.co.uk", "foo.github.io",
      "user@Example.org", "cdn.assets.example.net", "10.0.0.1", "2001:db8::8", "api.service.example.cn",
      "http://a.b.c.example.com.au/path",
  };
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(normalizeRuleTarget(inputs[i]));
    if (++i == inputs.size()) i = 0;
  }
  // One target per iteration, so the reported items per second compare directly with the goal.
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_BuildConfig_TextList8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildConfig_JsonList1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly_TextList8000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly_JsonList1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeRuleTarget);

}  // namespace

BENCHMARK_MAIN();
