#include <algorithm>

#include "base/text.h"
#include "formats/toml_document.h"
#include "model/outside_input.h"
#include "model/tool_traits.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

const OutsideMembers& outside_members(AppType app) {
  switch (app) {
    case AppType::Claude: return claude_outside_members();
    case AppType::ClaudeDesktop: return claude_desktop_outside_members();
    case AppType::Codex: return codex_outside_members();
    case AppType::Gemini: return gemini_outside_members();
    case AppType::GrokBuild: return grok_outside_members();
    case AppType::OpenCode: return opencode_outside_members();
    case AppType::OpenClaw: return openclaw_outside_members();
    case AppType::Hermes: return hermes_outside_members();
    case AppType::Pi: return pi_outside_members();
  }
  static const OutsideMembers none;
  return none;
}

namespace {

using MemberPath = std::vector<std::string>;

enum class Match { None, Inside, Kept };

/// Kept: a pattern names the member or one that holds it; inside: a pattern names something below it.
Match match(MemberPatterns patterns, const MemberPath& path) {
  Match found = Match::None;
  for (const std::string_view pattern : patterns) {
    const std::vector<std::string_view> pieces = split(pattern, ".");
    const std::size_t common = std::min(pieces.size(), path.size());
    bool same = true;
    for (std::size_t index = 0; index < common && same; ++index)
      same = pieces[index] == "*" || pieces[index] == path[index];
    if (!same) continue;
    if (pieces.size() <= path.size()) return Match::Kept;
    found = Match::Inside;
  }
  return found;
}

/// What the first text inside a kept value still does.
std::optional<std::string_view> text_reach_inside(const OutsideMembers& facet, const MemberPath& path,
                                                  const Json& value) {
  if (!facet.text_reach) return std::nullopt;
  if (value.is_string()) return facet.text_reach(path, value.as_string());
  if (const JsonObject* object = value.if_object()) {
    for (const auto& member : *object) {
      if (auto reach = text_reach_inside(facet, path, member.value())) return reach;
    }
  }
  if (const JsonArray* array = value.if_array()) {
    for (const Json& item : *array) {
      if (auto reach = text_reach_inside(facet, path, item)) return reach;
    }
  }
  return std::nullopt;
}

/// The word for a held member: the table's, where it names the member (or the member holds a row of it).
std::string reach_of(std::string_view kind, const MemberPath& path, const Json& value,
                     const MemberPath& own_members) {
  const auto own = std::ranges::find(own_members, join(path, "."));
  if (own != own_members.end()) {
    const std::string_view last = path.back();
    return last.find("URL") != std::string_view::npos || last.find("url") != std::string_view::npos ||
                   last.find("provider") != std::string_view::npos
               ? "address"
               : "key";
  }
  if (kind == "variable") {
    const std::string& name = path.back();
    if (auto reach = code_running_variable(name).or_else([&] { return vendor_switch_variable(name); }))
      return std::string(*reach);
    return "unknown";
  }
  if (kind == "toml") {
    if (auto reach = carried_member_reach(CarrierPlace::ConfigToml, path, value)) return std::string(*reach);
    return "unknown";
  }
  // A settings object: Claude's own members at its top, a settings file a provider carries as `config`.
  if (auto reach = carried_member_reach(CarrierPlace::Setting, path, value)) return std::string(*reach);
  if (auto reach = carried_member_reach(CarrierPlace::ConfigJson, path, value)) return std::string(*reach);
  if (path.size() > 1 && path.front() == "config") {
    const MemberPath inside(path.begin() + 1, path.end());
    if (auto reach = carried_member_reach(CarrierPlace::ConfigJson, inside, value))
      return std::string(*reach);
  }
  return "unknown";
}

struct Walk {
  const OutsideMembers& facet;
  MemberPatterns patterns;
  MemberPatterns shared;
  /// "setting", "toml", or "variable" for a snippet of variables.
  std::string_view kind;
  /// A member of the root skipped here (the TOML text, walked on its own).
  std::string_view skipped;
  MemberPath own_members;
  std::vector<HeldMember> held;

  void hold(const MemberPath& path, const Json& value, std::optional<std::string_view> reach) {
    const bool variable = kind == "variable" || (kind == "setting" && path.size() == 2 && path[0] == "env");
    const std::string_view as = variable ? std::string_view("variable") : kind;
    held.push_back(
        {std::string(as), path, value, reach ? std::string(*reach) : reach_of(as, path, value, own_members)});
  }

  void object(const JsonObject& members, const Json* own, MemberPath& path) {
    for (const auto& member : members) {
      path.emplace_back(member.key());
      const Json* mine = own && own->is_object() ? own->as_object().if_contains(member.key()) : nullptr;
      const Json& value = member.value();
      if (path.size() == 1 && path.front() == skipped) {
        path.pop_back();
        continue;
      }
      const Match found = std::max(match(patterns, path), match(shared, path));
      if (found == Match::Kept) {
        if (const auto reach = text_reach_inside(facet, path, value); reach && !(mine && *mine == value))
          hold(path, value, reach);
      } else if (found == Match::Inside && value.is_object()) {
        object(value.as_object(), mine, path);
      } else if (!(mine && *mine == value)) {
        hold(path, value, std::nullopt);
      }
      path.pop_back();
    }
  }
};

MemberPath own_member_paths(AppType app) {
  MemberPath paths;
  for (const std::string_view path : tool_traits(app).snippet_never_sets) paths.emplace_back(path);
  return paths;
}

toml::KeyPath key_path(const MemberPath& path) { return toml::KeyPath(path.begin(), path.end()); }

/// The held keys of a TOML text, taken out; the text as it was when nothing was held or it does not read.
std::string hold_toml(const OutsideMembers& facet, MemberPatterns patterns, MemberPatterns shared,
                      std::string_view text, std::string_view own, const MemberPath& own_members,
                      std::vector<HeldMember>& held) {
  auto document = toml::Document::parse(text);
  if (!document) return std::string(text);
  const Json tree = document->to_json();
  const Json own_tree = [&] {
    auto parsed = toml::Document::parse(own);
    return parsed ? parsed->to_json() : Json();
  }();
  if (!tree.is_object()) return std::string(text);
  Walk walk{facet, patterns, shared, "toml", {}, own_members, {}};
  MemberPath path;
  walk.object(tree.as_object(), &own_tree, path);
  if (walk.held.empty()) return std::string(text);
  for (HeldMember& member : walk.held) {
    document->remove(key_path(member.path));
    member.source = std::string(text);
    held.push_back(std::move(member));
  }
  return document->print();
}

/// Takes a member out of a JSON object by its path; the objects that held it stay, empty or not (a Codex
/// provider's `auth` must be there).
void remove_at(JsonObject& root, const MemberPath& path, std::size_t from = 0) {
  if (from + 1 == path.size()) {
    remove_member(root, path[from]);
    return;
  }
  Json* next = root.if_contains(path[from]);
  if (!next || !next->is_object()) return;
  remove_at(next->as_object(), path, from + 1);
}

void set_at(Json& root, const MemberPath& path, const Json& value) {
  Json* at = &root;
  for (const std::string& piece : path) {
    if (!at->is_object()) *at = JsonObject{};
    at = &at->as_object()[piece];
  }
  *at = value;
}

std::vector<HeldMember> held_in_settings(AppType app, Json& settings, const Json* own, bool take) {
  std::vector<HeldMember> held;
  JsonObject* members = settings.if_object();
  if (!members) return held;
  const OutsideMembers& facet = outside_members(app);
  // A TOML text's keys are its own; the settings object's are shared with a JSON snippet.
  Walk walk{facet,     facet.settings,    facet.toml_member.empty() ? facet.shared : MemberPatterns{},
            "setting", facet.toml_member, {},
            {}};
  MemberPath path;
  walk.object(*members, own, path);
  for (HeldMember& member : walk.held) {
    if (take) remove_at(*members, member.path);
    held.push_back(std::move(member));
  }
  if (!facet.toml_member.empty()) {
    if (Json* text = members->if_contains(facet.toml_member); text && text->is_string()) {
      const auto own_text = JsonView(own)[facet.toml_member].string();
      std::string kept =
          hold_toml(facet, facet.toml, facet.shared, text->as_string(), own_text.value_or(""), {}, held);
      if (take) *text = std::move(kept);
    }
  }
  return held;
}

}  // namespace

std::string HeldMember::name() const {
  if (kind == "variable") return path.empty() ? std::string() : path.back();
  return join(path, ".");
}

std::vector<HeldMember> hold_outside_settings(AppType app, Json& settings, const Json* own) {
  return held_in_settings(app, settings, own, true);
}

std::vector<HeldMember> outside_members_not_kept(AppType app, const Json& settings) {
  Json copy = settings;
  return held_in_settings(app, copy, nullptr, false);
}

std::string hold_outside_snippet(AppType app, std::string_view text, std::string_view own,
                                 std::vector<HeldMember>& held) {
  const OutsideMembers& facet = outside_members(app);
  const ToolTraits& tool = tool_traits(app);
  const MemberPath own_members = own_member_paths(app);
  if (tool.common_snippet == CommonSnippet::Toml)
    return hold_toml(facet, facet.snippet, facet.shared, text, own, own_members, held);
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::string(text);
  const Json own_json = parse_json(own).value_or(Json());
  Walk walk{facet,
            facet.snippet,
            facet.shared,
            tool.common_snippet == CommonSnippet::JsonEnv ? "variable" : "setting",
            {},
            own_members,
            {}};
  MemberPath path;
  walk.object(parsed->as_object(), &own_json, path);
  if (walk.held.empty()) return std::string(text);
  for (HeldMember& member : walk.held) {
    remove_at(parsed->as_object(), member.path);
    held.push_back(std::move(member));
  }
  return write_json_pretty(*parsed);
}

namespace {

/// Copies a key of `source` here as it was written: a table that only holds tables with headers of their
/// own is copied table by table.
bool copy_toml(toml::Document& document, const toml::Document& source, const toml::KeyPath& path) {
  if (source.table_style(path) != toml::TableStyle::Implicit)
    return static_cast<bool>(document.copy_item(source, path, path));
  if (!document.create_table(path, toml::TableStyle::Implicit)) return false;
  for (const std::string& key : source.keys(path)) {
    toml::KeyPath below = path;
    below.push_back(key);
    if (!copy_toml(document, source, below)) return false;
  }
  return true;
}

/// Puts a TOML key back, copied from the text it was taken from where that still reads.
bool put_toml_back(toml::Document& document, const HeldMember& member) {
  if (auto source = toml::Document::parse(member.source)) {
    if (copy_toml(document, *source, key_path(member.path))) return true;
  }
  return static_cast<bool>(document.set(key_path(member.path), member.value));
}

}  // namespace

void put_member_back(AppType app, Json& settings, const HeldMember& member) {
  if (member.path.empty() || !settings.is_object()) return;
  const OutsideMembers& facet = outside_members(app);
  if (member.kind == "toml") {
    if (facet.toml_member.empty()) return;
    Json& text = settings.as_object()[facet.toml_member];
    auto document = toml::Document::parse(text.is_string() ? text.as_string() : std::string_view());
    if (!document || !put_toml_back(*document, member)) return;
    text = document->print();
    return;
  }
  set_at(settings, member.path, member.value);
}

std::string put_snippet_member_back(AppType app, std::string_view text, const HeldMember& member) {
  if (member.path.empty()) return std::string(text);
  if (tool_traits(app).common_snippet == CommonSnippet::Toml) {
    auto document = toml::Document::parse(text);
    if (!document || !put_toml_back(*document, member)) return std::string(text);
    return document->print();
  }
  Json snippet = trim(text).empty() ? Json(JsonObject{}) : parse_json(text).value_or(Json(JsonObject{}));
  if (!snippet.is_object()) snippet = JsonObject{};
  set_at(snippet, member.path, member.value);
  return write_json_pretty(snippet);
}

}  // namespace quilvane
