// Build settings: compiled-in defaults in one place, overridable by `velmora-settings.json`
// beside the executable or by `--settings FILE` (for packagers, the demo and tests).
// Nothing in the user's data folder is ever read here.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace vlm {

struct Settings {
  // Loopback port of serve mode. Fixed so the page's origin, and with it the browser's local
  // storage of the page, stays the same from run to run.
  int servePort = 38620;
  // The provider's service and account-site root, and the two account-site fallbacks.
  std::string serviceRoot = "https://api.velmora.test";
  std::vector<std::string> fallbackRoots = {"https://api2.velmora.test", "https://api3.velmora.test"};
  // Remote lists of candidate service roots ("|"-separated), tried in order on failover.
  std::vector<std::string> rootListURLs = {"https://code.velmora.test/velmora/roots/raw/master/url.txt",
                                           "https://bucket.velmora.test/velmora/url.txt"};
  // Remote lists of account-site roots, tried in order.
  std::vector<std::string> domainListURLs = {"https://code.velmora.test/velmora/roots/raw/master/domains.txt",
                                             "https://bucket.velmora.test/velmora/domains.txt"};
  // Identifier of this desktop build at the account site.
  std::string deviceID = "velmora-desktop-linux";
  // Key of the desktop sign-in signature; must equal the account site's key. The environment
  // variable VLM_DESKTOP_LOGIN_SECRET overrides it.
  std::string loginSecret;
  // PEM bundle trusted by every TLS client besides the system store.
  std::string extraCAFile;
  // "host:port" -> "address:port" for clients without a proxy (demo and tests reach the
  // sandbox's names this way); empty in real builds.
  std::map<std::string, std::string> connectTo;
  // Where the system proxy lives: "auto" (the desktop's own store when it can take it: the
  // registry on Windows, GNOME when a GNOME session runs; else the file), "gnome" (Linux),
  // "registry" (Windows) or "file"; the file's path (empty: internet-settings.json in the data
  // folder).
  std::string systemProxy = "auto";
  std::string systemProxyFile;
  // Public HTTP-204 pages fetched through the tunnel: the connect probe's, and the one the
  // node tests and the repair probe reach (a real request to that site).
  std::string tunnelCheckURL = "http://cp.cloudflare.com/generate_204";
  std::string probeCheckURL = "https://www.google.com/generate_204";
  // The proxy core this build ships: its lower-case hexadecimal SHA-256 (blank: size alone
  // decides, and a repair by download is refused), the smallest size a good core can have,
  // and its file name under "/down/deps/" of the service root for a user-requested repair.
  // A build writes the digest and a minimum below the size of the core it ships.
  std::string coreSha256;
  long long coreMinSize = 1 << 20;
  std::string coreDownloadFile = "velmora-new-core-linux-amd64";
  // Update feeds and the only hosts installers come from: the code-hosting site and the
  // repository on it, the object-storage bucket, and the code site's file-attachment host
  // (the one place its release downloads may redirect to). The account site is serviceRoot's.
  std::string updateCodeHost = "code.velmora.test";
  std::string updateRepository = "velmora/client";
  std::string updateBucketHost = "bucket.velmora.test";
  std::string updateAttachmentHost = "objects.velmora.test";
  // The code-hosting site's raw-file host: a plain-text notice there is also tried on the
  // site's main host (updateCodeHost).
  std::string codeRawHost = "raw.velmora.test";
  // Who may publish an update. Windows: the lower-case hexadecimal SHA-256 of the certificate
  // that signs the setup program (Authenticode); Linux: an OpenPGP keyring file that gpgv checks
  // the package's detached signature (its URL plus ".sig") against. Empty: an update is
  // checked by its download digest and format alone.
  std::string updateSignerSha256;
  std::string updateKeyring;
  // Tests and the demo only: when set, an installer the user starts is not run; its path is
  // appended to this file instead, one line per start. Empty: the system's elevated install.
  std::string installerRecordFile;
};

// The compiled defaults.
Settings defaultSettings();

// Applies the JSON object in `text` over `base`. Unknown keys and wrong kinds are errors, so a
// misspelt setting is reported instead of silently ignored.
Result<Settings> applySettingsText(Settings base, std::string_view text, const std::string& origin);

// Defaults, then `<programDir>/velmora-settings.json` when present, then `explicitFile` when
// not empty (it must exist).
// `base` carries what the build itself knows (the shipped core's digest) below both files.
Result<Settings> loadSettings(const std::string& programDir, const std::string& explicitFile,
                              Settings base = defaultSettings());

}  // namespace vlm
