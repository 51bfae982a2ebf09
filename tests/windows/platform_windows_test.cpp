// The Windows implementations against Windows' own facilities (under Wine in our runs): the
// registry, the shell's command-line parser, known folders, the IP helper table and the report
// tools in the system folder.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <shlobj.h>

#include "legacy/system_proxy.hpp"
#include "platform/diagnostic_tools.hpp"
#include "platform/fake/fake_net_counters.hpp"
#include "platform/launcher.hpp"
#include "platform/net_counters.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/windows/command_line.hpp"
#include "platform/windows/registry_key.hpp"
#include "platform/windows/webview2_bridge.hpp"
#include "platform/windows/wide.hpp"
#include "platform/windows/window_host.hpp"
#include "platform/window.hpp"
#include "../unit/test_support.hpp"
#include "util/files.hpp"

namespace vlm {
namespace {

using namespace std::chrono_literals;

// The real parser every C runtime and CommandLineToArgvW follow, against our quoting.
TEST(WindowsCommandLineTest, TheSystemsParserGetsEachArgumentBack) {
  const std::vector<std::string> argv = {"C:/Program Files/Velmora/core/velmora-new-core.exe",
                                         "run", "-c", "C:/Users/张三/AppData/Roaming/Velmora-New-Test/config.json",
                                         "", "say \"hi\"", "ends\\", "ends\\\\", "\\\"q\\\"", "a\tb", "\\\\server\\share\\"};
  int n = 0;
  LPWSTR* got = CommandLineToArgvW(platform::win::wide(platform::win::commandLine(argv)).c_str(), &n);
  ASSERT_NE(got, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) back.push_back(platform::win::narrow(got[i]));
  LocalFree(got);
  EXPECT_EQ(back, argv) << platform::win::commandLine(argv);
}

class RegistryKeyTest : public ::testing::Test {
 protected:
  // A key of the test's own beside the real one, removed afterwards.
  std::string path = "Software\\Velmora-Tests\\key-" + std::to_string(GetCurrentProcessId());
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, platform::win::wide(path).c_str()); }

  void raw(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, platform::win::wide(path).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, platform::win::wide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
};

TEST_F(RegistryKeyTest, ValuesOfTheWrongTypeOrAbsurdSizeAreUnreadable) {
  auto key = std::move(*platform::openRegistryKey(path));
  const DWORD one = 1;
  const unsigned long long big = 1ULL << 32, small = 7;
  const wchar_t text[] = L"127.0.0.1:20880";
  const wchar_t inner[] = L"a\0b";
  const wchar_t unterminated[] = {L'h', L'o', L's', L't'};
  const unsigned char bytes[] = {1, 0, 0, 0};
  std::wstring huge(100000, L'x');
  raw("dword", REG_DWORD, &one, sizeof one);
  raw("qword", REG_QWORD, &small, sizeof small);
  raw("qword-big", REG_QWORD, &big, sizeof big);
  raw("short-dword", REG_DWORD, bytes, 2);
  raw("binary", REG_BINARY, bytes, sizeof bytes);
  raw("text", REG_SZ, text, sizeof text);
  raw("expand", REG_EXPAND_SZ, text, sizeof text);
  raw("inner-zero", REG_SZ, inner, sizeof inner);
  raw("unterminated", REG_SZ, unterminated, sizeof unterminated);
  raw("multi", REG_MULTI_SZ, L"a\0b\0", 5 * sizeof(wchar_t));
  raw("huge", REG_SZ, huge.c_str(), static_cast<DWORD>((huge.size() + 1) * sizeof(wchar_t)));

  struct NumberCase {
    const char* name;
    std::optional<uint64_t> want;  // nullopt with ok=false: an error
    bool ok;
  } numbers[] = {
      {"dword", 1, true},      {"qword", 7, true},    {"qword-big", 1ULL << 32, true}, {"missing", std::nullopt, true},
      {"short-dword", {}, false}, {"binary", {}, false}, {"text", {}, false},
  };
  for (const auto& c : numbers) {
    auto r = key->readNumber(c.name);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
  struct TextCase {
    const char* name;
    std::optional<std::string> want;
    bool ok;
  } texts[] = {
      {"text", "127.0.0.1:20880", true}, {"expand", "127.0.0.1:20880", true}, {"unterminated", "host", true},
      {"missing", std::nullopt, true},   {"dword", {}, false},                {"inner-zero", {}, false},
      {"multi", {}, false},              {"huge", {}, false},
  };
  for (const auto& c : texts) {
    auto r = key->readText(c.name);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST_F(RegistryKeyTest, WritesReadBackAndMissingValuesAreNotErrors) {
  auto key = std::move(*platform::openRegistryKey(path));
  ASSERT_TRUE(key->setNumber("ProxyEnable", 1));
  ASSERT_TRUE(key->setText("ProxyServer", "http=代理.example:3128;https=b.example:3129"));
  EXPECT_EQ(*key->readNumber("ProxyEnable"), std::optional<uint64_t>(1));
  EXPECT_EQ(*key->readText("ProxyServer"), std::optional<std::string>("http=代理.example:3128;https=b.example:3129"));
  EXPECT_EQ(*key->remove("ProxyServer"), true);
  EXPECT_EQ(*key->remove("ProxyServer"), false);
  EXPECT_EQ(*key->readText("ProxyServer"), std::nullopt);
  EXPECT_EQ(key->id(), "registry:" + path);
}

// A value the system proxy cannot read stops it before it writes anything.
TEST_F(RegistryKeyTest, SystemProxyRefusesUnreadableValues) {
  struct Case {
    const char* name;
    DWORD type;
    std::wstring data;  // bytes of the value
    const char* error;  // the start of the error text
  } cases[] = {
      {"ProxyEnable", REG_QWORD, std::wstring(reinterpret_cast<const wchar_t*>("\0\0\0\0\1\0\0\0"), 4), "Windows 代理开关数值无效"},
      {"ProxyEnable", REG_SZ, L"1", "注册表值 ProxyEnable 不是数值"},
      {"ProxyServer", REG_BINARY, L"ab", "注册表值 ProxyServer 不是文本"},
      {"ProxyServer", REG_SZ, std::wstring(70000, L'h'), "注册表值 ProxyServer 过长"},
  };
  for (const auto& c : cases) {
    RegDeleteTreeW(HKEY_CURRENT_USER, platform::win::wide(path).c_str());
    raw(c.name, c.type, c.data.data(), static_cast<DWORD>(c.data.size() * sizeof(wchar_t)));
    testing::TempDir data;
    platform::FakeNetCounters interfaces;
    interfaces.set({});
    SystemProxy proxy([&](const std::string&) { return platform::openRegistryKey(path); }, "registry:" + path, interfaces);
    auto r = proxy.enableProxy(data.path());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    EXPECT_TRUE(files::missing(data / "proxy-backup.json")) << "nothing is backed up or changed";
    auto key = std::move(*platform::openRegistryKey(path));
    EXPECT_FALSE(*key->readText("ProxyServer").value_or(std::nullopt) == std::optional<std::string>("127.0.0.1:20880"));
  }
}

TEST(WindowsDesktopKeyTest, IsTheInternetSettingsKeyTheSystemsToolsRead) {
  auto key = std::move(*platform::openDesktopKey());
  EXPECT_EQ(key->id(), "registry");
  auto before = key->readText("ProxyOverride");
  ASSERT_TRUE(before);
  ASSERT_TRUE(key->setText("ProxyOverride", "velmora-test.example;<local>"));
  key->notify();
  testing::TempDir dir;
  auto tools = platform::diagnosticTools();
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0].title, "Windows 代理注册表设置");
  auto spec = tools[0].spec;
  spec.outputFile = dir / "reg.txt";
  auto code = platform::runWithLimit(platform::systemLauncher(), spec, 60s);
  if (*before) {
    ASSERT_TRUE(key->setText("ProxyOverride", **before));
  } else {
    ASSERT_TRUE(key->remove("ProxyOverride"));
  }
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0);
  EXPECT_NE(files::readAll(dir / "reg.txt").value_or("").find("velmora-test.example;<local>"), std::string::npos)
      << files::readAll(dir / "reg.txt").value_or("");
}

TEST(WindowsPlatformTest, FoldersComeFromTheShell) {
  auto config = platform::userConfigDir();
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_TRUE(config->ends_with("/AppData/Roaming")) << *config;
  EXPECT_EQ(config->find('\\'), std::string::npos) << "our paths use '/'";
  auto exe = platform::executableDir();
  ASSERT_TRUE(exe);
  EXPECT_FALSE(files::missing(*exe + "/platform_windows_test.exe")) << *exe;
  auto downloads = platform::downloadDir();
  ASSERT_TRUE(downloads);
  EXPECT_TRUE(downloads->ends_with("/Downloads")) << *downloads;
}

TEST(WindowsPlatformTest, InterfaceTableListsTheLoopback) {
  auto rows = platform::systemNetCounters().read();
  ASSERT_TRUE(rows) << rows.error().text;
  ASSERT_FALSE(rows->empty());
  bool loopback = false;
  for (const auto& r : *rows) loopback = loopback || (r.loopback && !r.name.empty());
  EXPECT_TRUE(loopback);
}

// Never whatever a search path finds first. (Wine has no route.exe: the report then shows the
// start failure in that section, as it would for any tool that cannot start.)
TEST(WindowsPlatformTest, ReportToolsComeFromTheSystemFolder) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  const std::string system = platform::win::portablePath(std::wstring_view(dir, n));
  const char* names[] = {"reg.exe", "netsh.exe", "route.exe", "ipconfig.exe"};
  auto tools = platform::diagnosticTools();
  ASSERT_EQ(tools.size(), 4u);
  for (size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i].spec.path, system + "/" + names[i]) << tools[i].title;
}

// The shell's URL handler also runs files and programs: only web pages go to it.
TEST(WindowsPlatformTest, OnlyWebPagesAreOpened) {
  for (const char* bad : {"file:///C:/Windows/System32/calc.exe", "C:\\Windows\\notepad.exe", "javascript:alert(1)",
                          "https://x.example/\" a", "https://x.example/ a", "https://x.example/\tq"}) {
    EXPECT_FALSE(platform::openURL(bad)) << bad;
  }
}

// The runtime as Microsoft's documentation says to find it: a version under the runtime's
// client key ("0.0.0.0" means removed), and its library in the folder it installs to.
TEST(WebView2Test, RuntimeIsFoundByItsVersionAndItsFiles) {
  const std::wstring key = L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  PWSTR local = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local)));
  const std::string folder = platform::win::portablePath(local) + "/Microsoft/EdgeWebView/Application/121.0.2277.83/EBWebView/x64";
  CoTaskMemFree(local);
  struct Cleanup {
    std::wstring key;
    ~Cleanup() { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
  } cleanup{key};
  auto setVersion = [&](const wchar_t* v) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
    RegSetValueExW(k, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(v), static_cast<DWORD>((wcslen(v) + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  };

  EXPECT_EQ(platform::win::installedWebView2Version(), std::nullopt);
  auto none = platform::loadWindowModule(".");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "未找到 Microsoft Edge WebView2 运行时，无法打开窗口");

  setVersion(L"0.0.0.0");
  EXPECT_EQ(platform::win::installedWebView2Version(), std::nullopt) << "a removed runtime leaves 0.0.0.0";
  setVersion(L"121.0.2277.83");
  EXPECT_EQ(platform::win::installedWebView2Version(), std::optional<std::string>("121.0.2277.83"));
  EXPECT_EQ(platform::win::webView2RuntimeLibrary(), std::nullopt) << "no files yet";
  auto partial = platform::loadWindowModule(".");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().text, "WebView2 运行时 121.0.2277.83 的文件不完整，无法打开窗口");

  ASSERT_TRUE(files::makeDirs(folder, 0700));
  ASSERT_TRUE(files::writeAtomic(folder + "/EmbeddedBrowserWebView.dll", "MZ", 0600));
  auto library = platform::win::webView2RuntimeLibrary();
  ASSERT_TRUE(library);
  EXPECT_EQ(platform::win::portablePath(*library), folder + "/EmbeddedBrowserWebView.dll");
  EXPECT_TRUE(platform::loadWindowModule("."));
  std::error_code ec;
  std::filesystem::remove_all(files::fsPath(folder).parent_path().parent_path().parent_path(), ec);
}

TEST(WebView2Test, OnlyTheProgramsOwnAssetsAreServed) {
  auto find = [](std::string_view path) -> std::optional<platform::Asset> {
    if (path == "/index.html") return platform::Asset{"<html>", "text/html; charset=utf-8"};
    if (path == "/assets/app.js") return platform::Asset{"app()", "text/javascript"};
    return std::nullopt;
  };
  struct Case {
    const char* uri;
    int status;
    const char* body;
  } cases[] = {
      {"https://velmora.invalid/", 200, "<html>"},
      {"https://velmora.invalid/index.html", 200, "<html>"},
      {"https://velmora.invalid/assets/app.js?v=2#top", 200, "app()"},
      {"https://velmora.invalid/assets/missing.js", 404, ""},
      {"https://velmora.invalid", 404, ""},
      {"https://velmora.invalid.example.com/index.html", 404, ""},
      {"https://velmora.invalid@evil.example/index.html", 404, ""},
      {"http://velmora.invalid/index.html", 404, ""},
      {"https://example.com/index.html", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = platform::win::assetResponse(c.uri, find);
    EXPECT_EQ(r.status, c.status) << c.uri;
    EXPECT_EQ(r.body, c.body) << c.uri;
  }
  auto js = platform::win::assetResponse("https://velmora.invalid/assets/app.js", find);
  EXPECT_EQ(js.headers, "Content-Type: text/javascript\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff");
}

// Replies and events travel as web messages the page's shim hands to its window transport.
TEST(WebView2Test, RepliesAndEventsAreWebMessagesTheShimUnderstands) {
  EXPECT_EQ(platform::win::replyMessage(R"({"id":3,"ok":true,"result":"已连接"})"),
            R"({"reply":{"id":3,"ok":true,"result":"\u5df2\u8fde\u63a5"}})");
  EXPECT_EQ(platform::win::replyMessage("not json"), R"({"reply":{"error":"\u7a97\u53e3\u6536\u5230\u65e0\u6548\u7684\u56de\u590d","ok":false}})");
  EXPECT_EQ(platform::win::eventMessage("update:progress", 42), R"({"data":42,"event":"update:progress"})");
  const std::string& shim = platform::win::bridgeShimScript();
  for (const char* part : {"chrome.webview", "messageHandlers: { velmora", "__velmoraReply", "__velmoraEvent"}) {
    EXPECT_NE(shim.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace vlm
