// The user's persisted local choices (`state.json`) and its exact file form: the six keys in
// a fixed order, two-space indent, `entries` null until a list was ever held. A file that does
// not decode in every field reads as the default state.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace vlm {

struct Entry {
  std::string ID;
  std::string Name;
  std::string Source;
  std::string Type;
  bool operator==(const Entry&) const = default;
};

struct AppState {
  std::optional<std::vector<Entry>> Entries;  // nullopt: never held a list (written as null)
  std::string SelectedEntryID;
  std::string Mode = "rule_v4";
  std::string ProxyDomains;
  std::string DirectDomains;
  bool ProxyAllApps = false;
  bool operator==(const AppState&) const = default;
};

// The file form.
std::string encodeState(const AppState& state);
// Decodes the file form; nullopt when the text is not JSON or any known field has the wrong
// kind. Missing keys and null read as zero values; unknown keys are ignored. An empty mode is
// kept empty here (the loader turns it into the default).
std::optional<AppState> decodeState(std::string_view text);

// The JSON answer of bound methods (same keys, entries null or a list).
json toJsonValue(const AppState& state);

}  // namespace vlm
