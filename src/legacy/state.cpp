/*
 * Converts the saved user state to and from JSON text. Writing goes through one ordered object
 * that serves both the file and the bound methods' answer; reading fills a fresh record field by
 * field and gives it up at the first member of a wrong kind, so a caller never gets a half-read
 * state.
 */
#include "legacy/state.hpp"

namespace vlm {
namespace {

ordered_json entryJson(const Entry& e) {
  ordered_json o = ordered_json::object();
  o["id"] = e.ID;
  o["name"] = e.Name;
  o["source"] = e.Source;
  o["type"] = e.Type;
  return o;
}

ordered_json orderedState(const AppState& s) {
  // The ordered object keeps insertion order, so the order of these assignments is the key order
  // in the file.
  ordered_json o = ordered_json::object();
  if (s.Entries) {
    ordered_json list = ordered_json::array();
    for (const auto& e : *s.Entries) list.push_back(entryJson(e));
    o["entries"] = std::move(list);
  } else {
    // Null and an empty array stay distinct, so nullopt survives a round trip.
    o["entries"] = nullptr;
  }
  o["selected_entry_id"] = s.SelectedEntryID;
  o["mode"] = s.Mode;
  o["proxy_domains"] = s.ProxyDomains;
  o["direct_domains"] = s.DirectDomains;
  o["proxy_all_apps"] = s.ProxyAllApps;
  return o;
}

// Reads an optional text member: missing or null leave `out` alone; another kind fails.
bool readText(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

std::string encodeState(const AppState& state) { return dumpIndented(orderedState(state), 2); }

std::optional<AppState> decodeState(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return std::nullopt;
  AppState s;
  // Drops the record's built-in default, so that a missing mode reads as empty.
  s.Mode.clear();
  if (doc->is_null()) return s;
  if (!doc->is_object()) return std::nullopt;
  if (auto it = doc->find("entries"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    std::vector<Entry> list;
    list.reserve(it->size());
    for (const auto& item : *it) {
      Entry e;
      // A null item still takes its place in the list, as an entry with empty fields.
      if (item.is_null()) {
        list.push_back(e);
        continue;
      }
      if (!item.is_object()) return std::nullopt;
      if (!readText(item, "id", e.ID) || !readText(item, "name", e.Name) || !readText(item, "source", e.Source) ||
          !readText(item, "type", e.Type)) {
        return std::nullopt;
      }
      list.push_back(std::move(e));
    }
    s.Entries = std::move(list);
  }
  if (!readText(*doc, "selected_entry_id", s.SelectedEntryID) || !readText(*doc, "mode", s.Mode) ||
      !readText(*doc, "proxy_domains", s.ProxyDomains) || !readText(*doc, "direct_domains", s.DirectDomains)) {
    return std::nullopt;
  }
  if (auto it = doc->find("proxy_all_apps"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    s.ProxyAllApps = it->get<bool>();
  }
  return s;
}

// Goes through text to turn the ordered object into the plain json type, which does not keep the
// insertion order.
json toJsonValue(const AppState& state) { return json::parse(dumpIndented(orderedState(state), -1)); }

}  // namespace vlm
