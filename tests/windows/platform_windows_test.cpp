// The Windows implementations against Windows' own facilities (under Wine in our runs): the
// registry, the shell's command-line parser, known folders, the IP helper table and the report
// tools in the system folder.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>
#include <wincrypt.h>
#include <wininet.h>
#include <winver.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <chrono>
#include <utility>
#include <vector>
#include <cstdio>
#include <shlobj.h>
#include <thread>
#include <variant>

#include "legacy/system_proxy.hpp"
#include "platform/diagnostic_tools.hpp"
#include "platform/ending_signals.hpp"
#include "platform/fake/fake_net_counters.hpp"
#include "platform/launcher.hpp"
#include "platform/net_counters.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/windows/instance_names.hpp"
#include "platform/windows/webview2.hpp"
#include "platform/windows/chain_engine.hpp"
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
  // The list holds the shapes that break naive quoting: a space in the program path, an empty
  // argument that would vanish without quotes, inner quotes, a tab, and trailing backslashes.
  // Backslashes are special only before a quote: when `ends\` is wrapped in quotes it must be
  // written `"ends\\"`, or the last backslash would escape the closing quote and swallow the next
  // argument.
  const std::vector<std::string> argv = {"C:/Program Files/Velmora/core/velmora-new-core.exe",
                                         "run", "-c", "C:/Users/张三/AppData/Roaming/Velmora-New-Test/config.json",
                                         "", "say \"hi\"", "ends\\", "ends\\\\", "\\\"q\\\"", "a\tb", "\\\\server\\share\\"};
  int n = 0;
  // The temporary wide string lives until the end of this full expression, which is long enough
  // for the parser to work from it. The arguments it returns are copies in a block of their own.
  LPWSTR* got = CommandLineToArgvW(platform::win::wide(platform::win::commandLine(argv)).c_str(), &n);
  ASSERT_NE(got, nullptr);
  std::vector<std::string> back;
  for (int i = 0; i < n; ++i) back.push_back(platform::win::narrow(got[i]));
  // The pointer array and the strings it points to are one allocation, so a single LocalFree
  // releases them all. The loop above must have copied the text out first.
  LocalFree(got);
  EXPECT_EQ(back, argv) << platform::win::commandLine(argv);
}

// The process id in the path keeps two runs at the same time apart. Tests inside one process share
// the path, though, so they rely on TearDown to start from an empty key.
class RegistryKeyTest : public ::testing::Test {
 protected:
  // A key of the test's own beside the real one, removed afterwards.
  std::string path = "Software\\Velmora-Tests\\key-" + std::to_string(GetCurrentProcessId());
  // RegDeleteTreeW takes the key with all its values and subkeys. The result is not looked at,
  // because a test may end before it has created the key.
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, platform::win::wide(path).c_str()); }

  // Goes straight to the registry API so that a value can have a type, length or ending that
  // setNumber and setText would not produce. `size` counts bytes, not characters, and whether a
  // text's terminator is stored is up to the caller. A failed ASSERT in here leaves only this
  // helper; the calling test goes on.
  void raw(const char* name, DWORD type, const void* data, DWORD size) {
    HKEY k = nullptr;
    // Creates the key or opens the existing one, so repeated calls add values to the same key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, platform::win::wide(path).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, platform::win::wide(name).c_str(), 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
};

// Reads have three outcomes that must stay distinct: a value, a success holding nullopt when the
// name is absent, and an error when something is there but cannot be used.
TEST_F(RegistryKeyTest, ValuesOfTheWrongTypeOrAbsurdSizeAreUnreadable) {
  auto key = std::move(*platform::openRegistryKey(path));
  const DWORD one = 1;
  // 1 << 32 has all its low 32 bits zero, so a reader that cut it down to a DWORD would return 0
  // and the case would show it.
  const unsigned long long big = 1ULL << 32, small = 7;
  const wchar_t text[] = L"127.0.0.1:20880";
  // Four characters with the implicit terminator: a, zero, b, zero. Stopping at the first zero
  // would quietly return "a"; the reader has to refuse the value instead.
  const wchar_t inner[] = L"a\0b";
  // The registry stores just the bytes it is given. These 8 bytes carry no final zero, so the
  // reader has to take the length from the value's size and must not search for a terminator.
  const wchar_t unterminated[] = {L'h', L'o', L's', L't'};
  const unsigned char bytes[] = {1, 0, 0, 0};
  std::wstring huge(100000, L'x');
  raw("dword", REG_DWORD, &one, sizeof one);
  raw("qword", REG_QWORD, &small, sizeof small);
  raw("qword-big", REG_QWORD, &big, sizeof big);
  // The type says DWORD but only 2 bytes are stored, so checking the type without the size would
  // accept a number that is half missing.
  raw("short-dword", REG_DWORD, bytes, 2);
  raw("binary", REG_BINARY, bytes, sizeof bytes);
  raw("text", REG_SZ, text, sizeof text);
  raw("expand", REG_EXPAND_SZ, text, sizeof text);
  raw("inner-zero", REG_SZ, inner, sizeof inner);
  raw("unterminated", REG_SZ, unterminated, sizeof unterminated);
  // Five characters: the four written out plus the literal's own zero, which gives the double zero
  // that closes a list of strings.
  raw("multi", REG_MULTI_SZ, L"a\0b\0", 5 * sizeof(wchar_t));
  // 100001 characters with the terminator make 200002 bytes. The value is well formed, so its
  // length is the sole reason to refuse it.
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
    // An ASSERT, because the dereference below is valid only on success. The outer result says
    // whether the read worked, the inner optional whether the value exists.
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
    // For "missing" this must be a success, and the comparison below then expects an empty
    // optional. "expand" is read as plain text just like REG_SZ.
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.name;
    }
  }
}

TEST_F(RegistryKeyTest, WritesReadBackAndMissingValuesAreNotErrors) {
  auto key = std::move(*platform::openRegistryKey(path));
  ASSERT_TRUE(key->setNumber("ProxyEnable", 1));
  // The non-ASCII host name proves the trip from UTF-8 to the registry's UTF-16 and back, and not
  // just plain ASCII.
  ASSERT_TRUE(key->setText("ProxyServer", "http=代理.example:3128;https=b.example:3129"));
  EXPECT_EQ(*key->readNumber("ProxyEnable"), std::optional<uint64_t>(1));
  EXPECT_EQ(*key->readText("ProxyServer"), std::optional<std::string>("http=代理.example:3128;https=b.example:3129"));
  // remove reports whether there was something to delete: true the first time, false the second.
  // Neither is an error, so callers can remove a value without looking for it first.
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
    // Two bytes per character, so the 8 bytes of the qword case are a string of length 4. Its only
    // set byte is the fifth, which makes the little-endian number 1 << 32: readable as a number,
    // but no valid value for the switch.
    std::wstring data;  // bytes of the value
    const char* error;  // the start of the error text
  } cases[] = {
      {"ProxyEnable", REG_QWORD, std::wstring(reinterpret_cast<const wchar_t*>("\0\0\0\0\1\0\0\0"), 4), "Windows 代理开关数值无效"},
      {"ProxyEnable", REG_SZ, L"1", "注册表值 ProxyEnable 不是数值"},
      {"ProxyServer", REG_BINARY, L"ab", "注册表值 ProxyServer 不是文本"},
      {"ProxyServer", REG_SZ, std::wstring(70000, L'h'), "注册表值 ProxyServer 过长"},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left. Otherwise a bad ProxyEnable could still be the reason
    // for refusal when a ProxyServer case is being tried.
    RegDeleteTreeW(HKEY_CURRENT_USER, platform::win::wide(path).c_str());
    raw(c.name, c.type, c.data.data(), static_cast<DWORD>(c.data.size() * sizeof(wchar_t)));
    testing::TempDir data;
    platform::FakeNetCounters interfaces;
    interfaces.set({});
    // The opener ignores its argument and opens the test's key, so enableProxy works on this key
    // and leaves the user's settings alone. The second argument is the same id that key would
    // report.
    SystemProxy proxy([&](const std::string&) { return platform::openRegistryKey(path); }, "registry:" + path, interfaces);
    auto r = proxy.enableProxy(data.path());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().text.starts_with(c.error)) << r.error().text;
    // No backup file means the refusal came before the first step that leaves a trace on disk.
    EXPECT_TRUE(files::missing(data / "proxy-backup.json")) << "nothing is backed up or changed";
    auto key = std::move(*platform::openRegistryKey(path));
    EXPECT_FALSE(*key->readText("ProxyServer").value_or(std::nullopt) == std::optional<std::string>("127.0.0.1:20880"));
  }
}

TEST(WindowsDesktopKeyTest, IsTheInternetSettingsKeyTheSystemsToolsRead) {
  auto key = std::move(*platform::openDesktopKey());
  EXPECT_EQ(key->id(), "registry");
  // Works on the user's real settings, so the old value is kept for restoring. The optional tells
  // an absent value from an empty one.
  auto before = key->readText("ProxyOverride");
  ASSERT_TRUE(before);
  ASSERT_TRUE(key->setText("ProxyOverride", "velmora-test.example;<local>"));
  key->notify();
  testing::TempDir dir;
  auto tools = platform::diagnosticTools();
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[0].title, "Windows 代理注册表设置");
  // A copy, so that sending the output to the test's folder leaves the tool list as it was.
  auto spec = tools[0].spec;
  spec.outputFile = dir / "reg.txt";
  // Reads the key back through a separate program and not through our own code, which would agree
  // with itself even if it had opened the wrong key. The limit keeps a tool that hangs from
  // holding up the test.
  auto code = platform::runWithLimit(platform::systemLauncher(), spec, 60s);
  // Restored before the run's result is checked, because a failing ASSERT returns at once and
  // would skip this. A value that did not exist is removed, not written back as empty text.
  if (*before) {
    ASSERT_TRUE(key->setText("ProxyOverride", **before));
  } else {
    ASSERT_TRUE(key->remove("ProxyOverride"));
  }
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0);
  // An unreadable file counts as empty and so fails the search. The marker is plain ASCII, so the
  // code page the tool writes in does not matter here.
  EXPECT_NE(files::readAll(dir / "reg.txt").value_or("").find("velmora-test.example;<local>"), std::string::npos)
      << files::readAll(dir / "reg.txt").value_or("");
}

// WinINET keeps the connection's proxy a second time: after a change both copies agree. (Wine
// keeps one copy only, so a connection setting that says otherwise shows on real Windows alone.)
TEST(WindowsDesktopKeyTest, TheConnectionsSettingsFollowTheValues) {
  auto key = std::move(*platform::openDesktopKey());
  // Both values are read before either is changed, so each can be put back or removed on its own
  // below.
  auto enable = key->readNumber("ProxyEnable");
  auto server = key->readText("ProxyServer");
  ASSERT_TRUE(enable && server);
  // The address goes in before the switch, so the proxy is not turned on while the old address
  // still stands.
  ASSERT_TRUE(key->setText("ProxyServer", "127.0.0.1:20880"));
  ASSERT_TRUE(key->setNumber("ProxyEnable", 1));
  key->notify();
  auto agreed = key->inEffect();
  // An EXPECT, so that a disagreement is reported and the restoring below still runs.
  EXPECT_TRUE(agreed) << agreed.error().text;
  // The user's own values back.
  if (*enable) ASSERT_TRUE(key->setNumber("ProxyEnable", static_cast<uint32_t>(**enable)));
  else ASSERT_TRUE(key->remove("ProxyEnable"));
  if (*server) ASSERT_TRUE(key->setText("ProxyServer", **server));
  else ASSERT_TRUE(key->remove("ProxyServer"));
  // WinINET has to hear of the restored values too, or its own copy could keep the test's address.
  key->notify();
}

TEST(WindowsPlatformTest, FoldersComeFromTheShell) {
  auto config = platform::userConfigDir();
  ASSERT_TRUE(config) << config.error().text;
  EXPECT_TRUE(config->ends_with("/AppData/Roaming")) << *config;
  EXPECT_EQ(config->find('\\'), std::string::npos) << "our paths use '/'";
  auto exe = platform::executableDir();
  ASSERT_TRUE(exe);
  // Finding this test's own binary there shows the folder is that of the running program, not the
  // current directory. The name must match the one the test is built under.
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
  // One and the same row must be the loopback and have a name; a loopback row without a name does
  // not count.
  for (const auto& r : *rows) loopback = loopback || (r.loopback && !r.name.empty());
  EXPECT_TRUE(loopback);
}

// Never whatever a search path finds first. (Wine has no route.exe: the report then shows the
// start failure in that section, as it would for any tool that cannot start.)
TEST(WindowsPlatformTest, ReportToolsComeFromTheSystemFolder) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // `n` is the length without the terminator, so the view covers just the path. portablePath gives
  // it the '/' form that the tools' paths use.
  const std::string system = platform::win::portablePath(std::wstring_view(dir, n));
  const char* names[] = {"reg.exe", "netsh.exe", "route.exe", "ipconfig.exe"};
  auto tools = platform::diagnosticTools();
  // The loop below indexes `names` by the tools' position. This check keeps it inside the array,
  // and the names must stay in the order diagnosticTools returns them.
  ASSERT_EQ(tools.size(), 4u);
  for (size_t i = 0; i < tools.size(); ++i) EXPECT_EQ(tools[i].spec.path, system + "/" + names[i]) << tools[i].title;
}

// The shell's URL handler also runs files and programs: only web pages go to it.
// reg, netsh, route and ipconfig write the OEM code page into a file, not UTF-8.
TEST(WindowsPlatformTest, ToolOutputIsReadInTheOemCodePage) {
  std::string oem = "Proxy\r\n";
  // One character that many OEM code pages hold and one that mostly the East Asian ones do, so
  // which branch below applies depends on the machine.
  wchar_t accented[] = L"caf\u00e9 \u4e2d";
  char encoded[32] = {};
  BOOL lossy = FALSE;
  // A length of -1 converts the terminator as well, so `n` counts it: above 1 means real text came
  // out, and n - 1 bytes are passed on below. `lossy` becomes TRUE when a character had to be
  // replaced by the default one.
  int n = WideCharToMultiByte(CP_OEMCP, 0, accented, -1, encoded, sizeof encoded, nullptr, &lossy);
  ASSERT_GT(n, 1);
  // ASCII is the same in the OEM code page and in UTF-8, and the line ends must come through as
  // they are.
  EXPECT_EQ(platform::toolOutputText(oem), oem);
  std::string back = platform::toolOutputText(std::string(encoded, static_cast<size_t>(n - 1)));
  // What the code page holds comes back as UTF-8; what it cannot hold was lost by the tool.
  EXPECT_EQ(back.substr(0, 3), "caf");
  if (!lossy) EXPECT_EQ(back, "caf\u00e9 \u4e2d");
  // A fixed byte as a cross-check that does not rest on the conversion above: in code page 437,
  // 0x82 is é.
  if (GetOEMCP() == 437) EXPECT_EQ(platform::toolOutputText("caf\x82"), "caf\u00e9");
}

TEST(WindowsPlatformTest, OnlyWebPagesAreOpened) {
  // Covers other schemes, a bare path, and https addresses with a quote, space or tab in them,
  // since a good prefix alone is not enough. Only refusals are tried, because an accepted address
  // would open a browser on the machine running the test.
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
  // The version in this path must be the one registered further down, since the library is looked
  // for in the folder named after it.
  const std::string folder = platform::win::portablePath(local) + "/Microsoft/EdgeWebView/Application/121.0.2277.83/EBWebView/x64";
  CoTaskMemFree(local);
  // A destructor, so the key is also removed when an ASSERT leaves the test early.
  struct Cleanup {
    std::wstring key;
    ~Cleanup() { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }
  } cleanup{key};
  auto setVersion = [&](const wchar_t* v) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
    // The size is in bytes and includes the terminator: "121.0.2277.83" has 13 characters, so 14 *
    // 2 = 28 bytes are stored.
    RegSetValueExW(k, L"pv", 0, REG_SZ, reinterpret_cast<const BYTE*>(v), static_cast<DWORD>((wcslen(v) + 1) * sizeof(wchar_t)));
    RegCloseKey(k);
  };

  // The test needs a machine or prefix with no runtime registered; an installed one would already
  // be found here.
  EXPECT_EQ(platform::win::installedWebView2Version(), std::nullopt);
  auto none = platform::loadWindowModule(".");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "未找到 Microsoft Edge WebView2 运行时，无法打开窗口");

  setVersion(L"0.0.0.0");
  EXPECT_EQ(platform::win::installedWebView2Version(), std::nullopt) << "a removed runtime leaves 0.0.0.0";
  setVersion(L"121.0.2277.83");
  EXPECT_EQ(platform::win::installedWebView2Version(), std::optional<std::string>("121.0.2277.83"));
  EXPECT_EQ(platform::win::webView2RuntimeLibrary(), std::nullopt) << "no files yet";
  // A registered version without its files gets a message of its own that names the version, so
  // the user can tell a damaged runtime from a missing one.
  auto partial = platform::loadWindowModule(".");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().text, "WebView2 运行时 121.0.2277.83 的文件不完整，无法打开窗口");

  ASSERT_TRUE(files::makeDirs(folder, 0700));
  // Two bytes are no loadable library. That the calls below succeed shows they go by the file
  // being there and do not load it yet.
  ASSERT_TRUE(files::writeAtomic(folder + "/EmbeddedBrowserWebView.dll", "MZ", 0600));
  auto library = platform::win::webView2RuntimeLibrary();
  ASSERT_TRUE(library);
  EXPECT_EQ(platform::win::portablePath(*library), folder + "/EmbeddedBrowserWebView.dll");
  EXPECT_TRUE(platform::loadWindowModule("."));
  std::error_code ec;
  // Three parents up from x64 is the Application folder, so the version folder below it goes as
  // well. The error code overload keeps a failed removal from throwing.
  std::filesystem::remove_all(files::fsPath(folder).parent_path().parent_path().parent_path(), ec);
}

TEST(WebView2Test, OnlyTheProgramsOwnAssetsAreServed) {
  // Knows just two paths and not "/", so the first case passes only if assetResponse turns the
  // bare root into /index.html before asking.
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
  // Compared as one whole string, so the order of the headers, the CRLF between them and the
  // absence of one at the end all count.
  EXPECT_EQ(js.headers, std::string("Content-Type: text/javascript\r\nCache-Control: no-store\r\nX-Content-Type-Options: "
                                    "nosniff\r\nContent-Security-Policy: ") +
                            platform::kPageContentPolicy);
}

// A dropped file, a followed link or a redirect must not get the bridge (sign-in, the stored
// password, requests in the user's name): only our own page is shown and answered.
TEST(WebView2Test, OnlyOurOwnPageIsShownAndAnswered) {
  using platform::win::NavigationAction;
  // A new window is not shown in any case: our own page is cancelled there, and other http and
  // https addresses go to the browser. Schemes such as file, javascript and data are cancelled
  // both ways, so they do not reach the shell.
  struct Case {
    const char* uri;
    bool own;
    NavigationAction inView, newWindow;
  } cases[] = {
      {"https://velmora.invalid/index.html", true, NavigationAction::show, NavigationAction::cancel},
      {"https://velmora.invalid/", true, NavigationAction::show, NavigationAction::cancel},
      {"https://velmora.invalid", false, NavigationAction::cancel, NavigationAction::openInBrowser},
      {"https://velmora.invalid.evil.example/index.html", false, NavigationAction::cancel, NavigationAction::openInBrowser},
      {"https://velmora.invalid@evil.example/", false, NavigationAction::cancel, NavigationAction::openInBrowser},
      {"https://velmora.invalid:8443/index.html", false, NavigationAction::cancel, NavigationAction::openInBrowser},
      {"http://velmora.invalid/index.html", false, NavigationAction::cancel, NavigationAction::openInBrowser},
      {"https://www.example.com/help", false, NavigationAction::cancel, NavigationAction::openInBrowser},
      {"file:///C:/Users/me/Downloads/page.html", false, NavigationAction::cancel, NavigationAction::cancel},
      {"javascript:alert(1)", false, NavigationAction::cancel, NavigationAction::cancel},
      {"data:text/html,<script>1</script>", false, NavigationAction::cancel, NavigationAction::cancel},
      {"about:blank", false, NavigationAction::cancel, NavigationAction::cancel},
      {"", false, NavigationAction::cancel, NavigationAction::cancel},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::win::isOwnPage(c.uri), c.own) << c.uri;
    // The second argument says whether the page asked for a new window.
    EXPECT_EQ(platform::win::navigationAction(c.uri, false), c.inView) << c.uri;
    EXPECT_EQ(platform::win::navigationAction(c.uri, true), c.newWindow) << c.uri;
  }
}

// A COM interface is its table of methods: each method we call must sit at the place the
// runtime's header gives it, or the call lands in another method. The places below were
// counted from the official interface definitions.
int gSlotCalled = -1;
// Each N gives a separate function, so the function that gets called identifies its slot. It reads
// none of its arguments and so can stand in for methods of any signature on x64, where the caller
// cleans up the stack.
template <int N>
HRESULT STDMETHODCALLTYPE recordSlot(void*) {
  gSlotCalled = N;
  return S_OK;
}
// Expands 0, 1, 2 and so on into function pointers, so entry i of the array is recordSlot<i>.
template <size_t... N>
std::array<void*, sizeof...(N)> slotTable(std::index_sequence<N...>) {
  return {reinterpret_cast<void*>(&recordSlot<static_cast<int>(N)>)...};
}
// The memory layout of a COM object as its caller sees it: the first word points to the method
// table.
struct FakeObject {
  void** table;
};
// Returns the table index the compiler uses for the method that `call` invokes. The interface
// pointer really leads to FakeObject, so the virtual call picks a recorder by position alone.
template <typename Iface, typename Call>
int slotOf(Call call) {
  // 64 entries must stay above the highest slot tried, which is 57 now; a call beyond the table
  // would jump through whatever memory follows it.
  static auto table = slotTable(std::make_index_sequence<64>());
  FakeObject object{table.data()};
  // Reset each time, so a lambda that makes no call yields -1 and not the slot of the case before.
  gSlotCalled = -1;
  call(reinterpret_cast<Iface*>(&object));
  return gSlotCalled;
}

TEST(WebView2Test, EachMethodWeCallSitsAtItsPlaceInTheTable) {
  namespace w = platform::win::wv2;
  // Places count from the inherited methods: IUnknown takes 0 to 2, so an interface's first own
  // method, such as get_Settings, is 3. The higher number for Controller4 includes the methods of
  // the interfaces it extends. Null arguments do no harm, because the recorders do not read them.
  struct Case {
    const char* method;
    int got, want;
  } cases[] = {
      {"ICoreWebView2::get_Settings", slotOf<w::ICoreWebView2>([](auto* v) { v->get_Settings(nullptr); }), 3},
      {"ICoreWebView2::Navigate", slotOf<w::ICoreWebView2>([](auto* v) { v->Navigate(nullptr); }), 5},
      {"ICoreWebView2::add_NavigationStarting", slotOf<w::ICoreWebView2>([](auto* v) { v->add_NavigationStarting(nullptr, nullptr); }), 7},
      {"ICoreWebView2::AddScriptToExecuteOnDocumentCreated",
       slotOf<w::ICoreWebView2>([](auto* v) { v->AddScriptToExecuteOnDocumentCreated(nullptr, nullptr); }), 27},
      {"ICoreWebView2::PostWebMessageAsJson", slotOf<w::ICoreWebView2>([](auto* v) { v->PostWebMessageAsJson(nullptr); }), 32},
      {"ICoreWebView2::add_WebMessageReceived", slotOf<w::ICoreWebView2>([](auto* v) { v->add_WebMessageReceived(nullptr, nullptr); }), 34},
      {"ICoreWebView2::add_NewWindowRequested", slotOf<w::ICoreWebView2>([](auto* v) { v->add_NewWindowRequested(nullptr, nullptr); }), 44},
      {"ICoreWebView2::add_WebResourceRequested",
       slotOf<w::ICoreWebView2>([](auto* v) { v->add_WebResourceRequested(nullptr, nullptr); }), 55},
      {"ICoreWebView2::AddWebResourceRequestedFilter",
       slotOf<w::ICoreWebView2>([](auto* v) { v->AddWebResourceRequestedFilter(nullptr, 0); }), 57},
      {"ICoreWebView2Controller::put_IsVisible", slotOf<w::ICoreWebView2Controller>([](auto* c) { c->put_IsVisible(TRUE); }), 4},
      {"ICoreWebView2Controller::put_Bounds", slotOf<w::ICoreWebView2Controller>([](auto* c) { c->put_Bounds(RECT{}); }), 6},
      {"ICoreWebView2Controller::MoveFocus", slotOf<w::ICoreWebView2Controller>([](auto* c) { c->MoveFocus(0); }), 12},
      {"ICoreWebView2Controller::NotifyParentWindowPositionChanged",
       slotOf<w::ICoreWebView2Controller>([](auto* c) { c->NotifyParentWindowPositionChanged(); }), 23},
      {"ICoreWebView2Controller::Close", slotOf<w::ICoreWebView2Controller>([](auto* c) { c->Close(); }), 24},
      {"ICoreWebView2Controller::get_CoreWebView2", slotOf<w::ICoreWebView2Controller>([](auto* c) { c->get_CoreWebView2(nullptr); }), 25},
      {"ICoreWebView2Controller4::put_AllowExternalDrop",
       slotOf<w::ICoreWebView2Controller4>([](auto* c) { c->put_AllowExternalDrop(FALSE); }), 37},
      {"ICoreWebView2NavigationStartingEventArgs::get_Uri",
       slotOf<w::ICoreWebView2NavigationStartingEventArgs>([](auto* a) { a->get_Uri(nullptr); }), 3},
      {"ICoreWebView2NavigationStartingEventArgs::put_Cancel",
       slotOf<w::ICoreWebView2NavigationStartingEventArgs>([](auto* a) { a->put_Cancel(TRUE); }), 8},
      {"ICoreWebView2NewWindowRequestedEventArgs::get_Uri",
       slotOf<w::ICoreWebView2NewWindowRequestedEventArgs>([](auto* a) { a->get_Uri(nullptr); }), 3},
      {"ICoreWebView2NewWindowRequestedEventArgs::put_Handled",
       slotOf<w::ICoreWebView2NewWindowRequestedEventArgs>([](auto* a) { a->put_Handled(TRUE); }), 6},
      {"ICoreWebView2WebMessageReceivedEventArgs::get_Source",
       slotOf<w::ICoreWebView2WebMessageReceivedEventArgs>([](auto* a) { a->get_Source(nullptr); }), 3},
      {"ICoreWebView2WebMessageReceivedEventArgs::TryGetWebMessageAsString",
       slotOf<w::ICoreWebView2WebMessageReceivedEventArgs>([](auto* a) { a->TryGetWebMessageAsString(nullptr); }), 5},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.method;
}

// A program that took the single-instance pipe's name first must never be taken for the
// first copy, nor answer for it.
TEST(WindowsSingleInstanceTest, ASquattedPipeIsRefusedAndSaidSo) {
  testing::TempDir dir;
  const std::string folder = dir / "data";
  // The folder and id must be the same as in the acquireInstance calls below, or the pipe would
  // hold a name that nobody asks for.
  std::wstring name = platform::win::instancePipeName(folder, "com.example.squat");
  // Up to 4 instances are allowed, so the name is not full: a second server could still join it,
  // and the refusal has to come from noticing that someone else was there first.
  platform::win::Handle squatter(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 4, 4096, 4096, 0, nullptr));
  ASSERT_TRUE(squatter);
  auto first = platform::acquireInstance(folder, "com.example.squat");
  ASSERT_FALSE(first) << "a start that would serve behind a squatter";
  EXPECT_EQ(first.error().text, "Velmora 的单实例管道已被其他程序占用，为安全起见不会使用它");
  // Closing the only handle frees the name, so the same call must now succeed. The refusal
  // therefore left nothing behind that blocks a later start.
  squatter.reset();
  auto now = platform::acquireInstance(folder, "com.example.squat");
  ASSERT_TRUE(now) << now.error().text;
  // Success alone would not do, since the result is a variant: this start must hold the lock as
  // the first copy.
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<platform::InstanceLock>>(*now));
}

// Sign-out and shutdown reach a program without a window only through a hidden top-level one:
// it must exist once ending signals are watched (a message-only window would not be asked).
TEST(WindowsEndingTest, AHiddenTopLevelWindowHearsTheSessionEnd) {
  // Static, so the callback can use it without a capture and it still exists if the callback runs
  // after this test has returned.
  static std::atomic<int> ends{0};
  platform::watchEndingSignals([] {
    // Counted before endingFinished reports the work as done, so the count is already up when the
    // answer to WM_ENDSESSION is seen.
    ++ends;
    platform::endingFinished();
  });
  HWND found = nullptr;
  // The window may appear a little after watchEndingSignals returns, so it is looked for up to 100
  // times, 20 ms apart, about 2 seconds in all.
  for (int i = 0; i < 100 && !(found = FindWindowW(L"VelmoraNewServiceSessionEnd", nullptr)); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(GetParent(found), nullptr);
  EXPECT_FALSE(IsWindowVisible(found));
  // The session end asks, then tells; the shutdown path has run before the answer comes back.
  DWORD_PTR answer = 0;
  // The timeout turns a window that does not answer into a failed test and not a hang.
  ASSERT_TRUE(SendMessageTimeoutW(found, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_BLOCK, 5000, &answer));
  EXPECT_EQ(answer, TRUE);
  EXPECT_EQ(ends, 0) << "asking is not yet ending: the session end may still be cancelled";
  // wParam TRUE means the session really ends; FALSE would mean it was called off. The wait is
  // longer than for the question, since the shutdown work runs before this call returns.
  ASSERT_TRUE(SendMessageTimeoutW(found, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_BLOCK, 25000, &answer));
  EXPECT_EQ(ends, 1);
}

// A scanner or indexer holding the file a moment must not fail a settings or state write.
TEST(WindowsFilesTest, AReplacementWaitsOutABriefHolder) {
  testing::TempDir dir;
  const std::string path = dir / "state.json";
  ASSERT_TRUE(files::writeAtomic(path, "old", 0600));
  // Shares reading but neither writing nor deleting, so Windows refuses to replace the file for as
  // long as this handle is open.
  platform::win::Handle holder(CreateFileW(platform::win::nativePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder);
  // Lets go after 200 ms from another thread, while writeAtomic below is already trying. A write
  // that gave up at the first refusal would fail the test.
  std::thread release([&] {
    std::this_thread::sleep_for(200ms);
    holder.reset();
  });
  auto r = files::writeAtomic(path, "new", 0600);
  // Joined before the ASSERT: leaving the function with a thread still joinable would end the
  // whole program.
  release.join();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(files::readAll(path).value_or(""), "new");
}

// What Windows reads off each program before it runs a line of it: the manifest (DPI, the
// systems it is for, the UTF-8 code page), the icon, the version.
TEST(WindowsProgramTest, BothProgramsCarryManifestIconAndVersion) {
  // `window` is true for the program that shows a window, and only that one is expected to declare
  // per-monitor DPI awareness.
  struct Program {
    const char* path;
    const char* description;
    bool window;
  } programs[] = {{CLIENT_EXE, "Velmora", true}, {CORE_EXE, "Velmora proxy core", false}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.path);
    std::wstring path = platform::win::wide(p.path);
    // Mapped as data, so none of the program's code runs and its imports are not loaded; the
    // resources can still be found.
    HMODULE image = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr);
    HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr) << "no manifest";
    // A resource has no terminator, so its size sets the length. The text is copied because
    // LockResource's pointer is good only until FreeLibrary.
    std::string manifest(static_cast<const char*>(LockResource(LoadResource(image, found))), SizeofResource(image, found));
    EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos) << "Windows 10 and 11";
    EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos);
    // The program runs with the rights of whoever starts it and does not ask for elevation.
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    // Checked in both directions: a windowless program that carries the DPI setting fails as well.
    EXPECT_EQ(manifest.find(">PerMonitorV2</dpiAwareness>") != std::string::npos, p.window);
    EXPECT_NE(FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr) << "no icon";  // RT_GROUP_ICON
    FreeLibrary(image);

    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    // Zero means the file has no version information at all.
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    // VerQueryValueW hands out pointers into `info`, here and for the description below, so the
    // buffer must outlive both and nothing is freed.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
    int major = 0, minor = 0, patch = 0;
    ASSERT_EQ(std::sscanf(PROGRAM_VERSION, "%d.%d.%d", &major, &minor, &patch), 3);
    // Each DWORD packs two 16-bit parts. Version 1.4.2 would give 0x00010004 here and 0x00020000
    // below, with the fourth part zero.
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(major << 16 | minor));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(patch << 16));
    wchar_t* text = nullptr;
    // Text blocks are named by language and code page: 0409 is US English and 04B0 is Unicode. The
    // resource has to use that same pair or the lookup fails.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\FileDescription", reinterpret_cast<void**>(&text), &len));
    EXPECT_EQ(platform::win::narrow(text), p.description);
  }
}

// A key and certificate made here: `issuer` null makes it self-signed.
struct TestCert {
  // Both are owned by this object. Other certificates only borrow them while they are being
  // signed.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  // Both free functions accept null, so a certificate that was only partly built can be destroyed
  // too.
  ~TestCert() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string der() const {
    unsigned char* out = nullptr;
    // With `out` null, OpenSSL allocates the buffer itself and returns its length. It has to go
    // back through OPENSSL_free once copied.
    int n = i2d_X509(cert, &out);
    std::string d(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return d;
  }
};
// `issuer` is needed only during the call: its name is copied and its key used to sign, so the new
// certificate keeps no pointer to it.
std::unique_ptr<TestCert> makeCert(const char* cn, const TestCert* issuer, bool ca, const char* dnsName) {
  auto c = std::make_unique<TestCert>();
  c->key = EVP_EC_gen("P-256");
  c->cert = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(c->cert, 2);
  // Shared by all calls, so each certificate of a run gets its own number, starting at 1001.
  static long serial = 1000;
  ASN1_INTEGER_set(X509_get_serialNumber(c->cert), ++serial);
  // Valid from an hour ago, so a small clock difference does not make it not yet valid. It runs
  // out 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(c->cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c->cert), 3600L * 24 * 30);
  X509_NAME* name = X509_get_subject_name(c->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Must equal the issuer's subject, since that is how a chain is linked. For a self-signed
  // certificate it is its own name, which is why the CN had to be added first.
  X509_set_issuer_name(c->cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  X509_set_pubkey(c->cert, c->key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer->cert : c->cert, c->cert, nullptr, nullptr, 0);
  auto add = [&](int nid, const std::string& value) {
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(c->cert, e, -1);
    X509_EXTENSION_free(e);
  };
  // Without CA:TRUE and the right to sign certificates, a root or intermediate would not be
  // accepted as an issuer. Servers get CA:FALSE and the serverAuth purpose instead.
  add(NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add(NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  if (!ca) add(NID_ext_key_usage, "serverAuth");
  if (dnsName) add(NID_subject_alt_name, std::string("DNS:") + dnsName);
  // Comes last because the signature covers everything set above; a later change would make it
  // invalid.
  X509_sign(c->cert, issuer ? issuer->key : c->key, EVP_sha256());
  return c;
}

// Trust is the system's: a chain to a root in the system's store passes for its name only;
// a leaf that signed itself, or one from a root the system does not hold, fails.
TEST(WindowsTrustTest, TheChainEngineJudgesServersChains) {
  // Only this root goes into the system's store. The stranger's chain is built just as correctly,
  // so what sets it apart is that its root is not held there.
  auto root = makeCert("Velmora Test Root", nullptr, true, nullptr);
  auto intermediate = makeCert("Velmora Test Intermediate", root.get(), true, nullptr);
  auto leaf = makeCert("line.velmora.test", intermediate.get(), false, "line.velmora.test");
  auto stranger = makeCert("Stranger Root", nullptr, true, nullptr);
  auto strangersLeaf = makeCert("line.velmora.test", stranger.get(), false, "line.velmora.test");
  auto selfSigned = makeCert("line.velmora.test", nullptr, false, "line.velmora.test");
  std::string rootDer = root->der();
  ASSERT_TRUE(CertAddEncodedCertificateToSystemStoreW(L"ROOT", reinterpret_cast<const BYTE*>(rootDer.data()),
                                                      static_cast<DWORD>(rootDer.size())));
  struct Case {
    const char* what;
    // Leaf first, then its issuers, as a server sends them. The first case leaves out the root,
    // which the system must supply; the stranger's chain includes its root, and that must not make
    // it trusted. An empty chain has to be refused too.
    std::vector<std::string> chain;
    const char* name;
    bool accepted;
  } cases[] = {
      {"a chain to a trusted root", {leaf->der(), intermediate->der()}, "line.velmora.test", true},
      {"the wrong name", {leaf->der(), intermediate->der()}, "other.velmora.test", false},
      {"a self-signed leaf", {selfSigned->der()}, "line.velmora.test", false},
      {"a root the system does not hold", {strangersLeaf->der(), stranger->der()}, "line.velmora.test", false},
      {"nothing sent", {}, "line.velmora.test", false},
  };
  // EXPECT and not ASSERT, so a wrong verdict does not skip taking the root out of the store.
  for (const auto& c : cases) EXPECT_EQ(platform::win::systemAcceptsChain(c.chain, c.name), c.accepted) << c.what;
  // Take the test's root out of the prefix's store again.
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  PCCERT_CONTEXT ours = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(rootDer.data()),
                                                     static_cast<DWORD>(rootDer.size()));
  // Looks for this exact certificate, so another one with a similar name is left alone.
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, ours, nullptr);
  if (found) CertDeleteCertificateFromStore(found);  // frees `found`
  // `ours` is a separate context made only for the search, and deleting the stored copy does not
  // release it.
  CertFreeCertificateContext(ours);
  CertCloseStore(store, 0);
}

// Replies and events travel as web messages the page's shim hands to its window transport.
TEST(WebView2Test, RepliesAndEventsAreWebMessagesTheShimUnderstands) {
  EXPECT_EQ(platform::win::replyMessage(R"({"id":3,"ok":true,"result":"已连接"})"),
            R"({"reply":{"id":3,"ok":true,"result":"\u5df2\u8fde\u63a5"}})");
  // Text that does not parse still becomes a well-formed message with ok false, so the page
  // receives an error and not something it cannot read. There is no id in it, since none could be
  // read.
  EXPECT_EQ(platform::win::replyMessage("not json"), R"({"reply":{"error":"\u7a97\u53e3\u6536\u5230\u65e0\u6548\u7684\u56de\u590d","ok":false}})");
  EXPECT_EQ(platform::win::eventMessage("update:progress", 42), R"({"data":42,"event":"update:progress"})");
  const std::string& shim = platform::win::bridgeShimScript();
  // These names tie the script to the page and to the host: if one changes on one side only,
  // messages stop arriving without any build error. The test looks for the names alone and does
  // not run the script.
  for (const char* part : {"chrome.webview", "messageHandlers: { velmora", "__velmoraReply", "__velmoraEvent"}) {
    EXPECT_NE(shim.find(part), std::string::npos) << part;
  }
}

}  // namespace
}  // namespace vlm
