#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "formats/json5_document.h"
#include "formats/toml_document.h"
#include "model/outside_input.h"
#include "model/tool_traits.h"
#include "platform/files.h"
#include "projection/common_config.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {

bool breaks_lines(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos) return true;
  return text.find("\u0085") != std::string_view::npos || text.find("\u2028") != std::string_view::npos ||
         text.find("\u2029") != std::string_view::npos;
}

bool names_user(std::string_view address) {
  const std::size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view rest = address.substr(scheme + 3);
  return rest.substr(0, rest.find_first_of("/?#")).contains('@');
}

std::vector<std::string> toml_table_addresses(const Json& settings, std::string_view toml_member,
                                              std::string_view tables) {
  std::vector<std::string> addresses;
  const auto document = toml::Document::parse(JsonView(settings)[toml_member].text());
  if (!document) return addresses;
  const Json tree = document->to_json();
  for (const JsonMember& table : JsonView(tree)[tables].members()) {
    std::string url(trim(JsonView(table.value())["base_url"].text()));
    while (url.ends_with('/')) url.pop_back();
    addresses.push_back(std::move(url));
  }
  return addresses;
}

std::string trimmed_lower_name(std::string_view name) {
  // A JavaScript reader's `trim` takes the byte-order mark too.
  constexpr std::string_view kMark = "\uFEFF";
  for (bool again = true; again;) {
    name = trim(name);
    again = name.starts_with(kMark) || name.ends_with(kMark);
    if (name.starts_with(kMark)) name.remove_prefix(kMark.size());
    if (name.ends_with(kMark)) name.remove_suffix(kMark.size());
  }
  return to_lower(name);
}

std::string provider_name_as_read(AppType app, std::string_view id) {
  const OutsideMembers& facet = outside_members(app);
  std::string name = facet.fold_name ? facet.fold_name(id) : std::string(id);
  const auto alias = std::ranges::find(facet.name_aliases, name, &NameAlias::alias);
  if (alias != facet.name_aliases.end()) name = std::string(alias->name);
  return name;
}

bool names_built_in_provider(AppType app, std::string_view id) {
  const std::span<const std::string_view> names = outside_members(app).built_in_providers;
  return std::ranges::find(names, provider_name_as_read(app, id)) != names.end();
}

std::optional<std::string> fills_own_key(AppType app, const Json& settings) {
  const auto fills = outside_members(app).fills_key;
  return fills ? fills(settings) : std::nullopt;
}

std::optional<std::string> fills_own_key(AppType app, std::string_view id, const Json& settings) {
  if (auto own = fills_own_key(app, settings)) return own;
  const auto stored = outside_members(app).stored_login;
  return stored ? stored(id, settings) : std::nullopt;
}

std::vector<std::string> stored_login_names(const Path& path) {
  std::vector<std::string> names;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return names;
  const auto text = read_file(path, 1024 * 1024);
  if (!text) return names;
  const auto value = json5::parse(*text);
  if (!value || !value->is_object()) return names;
  for (const JsonMember& entry : value->as_object()) names.emplace_back(entry.key());
  return names;
}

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

/// What the patterns say of a member: a leaf kept there, and whether one is kept below it.
struct Found {
  std::optional<Leaf> leaf;
  bool inside = false;
};

Found match(MemberPatterns patterns, const MemberPath& path, Found found = {}) {
  for (const KeptMember& kept : patterns) {
    std::string_view rest = kept.path;
    bool same = true;
    for (std::size_t index = 0; index < path.size() && same; ++index) {
      if (rest.empty()) {
        same = false;
        break;
      }
      const std::size_t dot = rest.find('.');
      const std::string_view piece = rest.substr(0, dot);
      rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
      same = piece == "*" || piece == path[index];
    }
    if (!same) continue;
    if (!rest.empty()) {
      found.inside = true;
    } else if (!found.leaf) {
      found.leaf = kept.leaf;
    }
  }
  return found;
}

bool word(std::string_view text, bool digits_only) {
  if (text.empty() || text.size() > 16) return false;
  return std::ranges::all_of(text, [&](char c) {
    const bool digit = (c >= '0' && c <= '9') || (digits_only && c == '.');
    return digit || (!digits_only && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')));
  });
}

/// The most a plain text of a kept member holds: a name, a model's, a few words.
constexpr std::size_t kTextBytes = 256;
/// A word or two: a language's name in any script ("Japanese", "pt-BR", "简体中文").
constexpr std::size_t kWordChars = 32;

bool short_words(std::string_view text) {
  std::size_t count = 0;
  while (!text.empty()) {
    const Utf8Char c = decode_utf8(text);
    if (c.status != Utf8Char::Status::Valid || ++count > kWordChars) return false;
    const char32_t code = c.code_point;
    if (!(is_alphanumeric(code) || code == ' ' || code == '-' || code == '_' || code == '(' || code == ')'))
      return false;
    text.remove_prefix(c.size);
  }
  return count > 0;
}

/// Why a text the kinds would keep is held all the same: it reads as more than one line to a tool, or it is
/// longer than its kind.
std::optional<std::string_view> text_fault(Leaf leaf, std::string_view text) {
  if (breaks_lines(text)) return "line break";
  if (leaf == Leaf::Address && names_user(text)) return "user info";
  if (leaf == Leaf::Word && !text.empty() && !short_words(text)) return "long text";
  if (leaf != Leaf::Key && leaf != Leaf::Address && text.size() > kTextBytes) return "long text";
  return std::nullopt;
}

std::optional<std::string_view> value_fault(Leaf leaf, const Json& value) {
  if (value.is_string()) return text_fault(leaf, value.as_string());
  if (const JsonArray* items = value.if_array()) {
    for (const Json& item : *items) {
      if (!item.is_string()) continue;
      if (auto fault = text_fault(leaf, item.as_string())) return fault;
    }
  }
  return std::nullopt;
}

/// Whether the value is of the kind its kept member may hold.
bool fits(Leaf leaf, const Json& value) {
  if (value.is_null()) return true;
  switch (leaf) {
    case Leaf::Address:
    case Leaf::Key:
    case Leaf::Model:
    case Leaf::Word:
    case Leaf::Text: return value.is_string();
    case Leaf::Number: return value.is_number() || (value.is_string() && word(value.as_string(), true));
    case Leaf::Switch:
      return value.is_bool() || value.is_number() || (value.is_string() && word(value.as_string(), false));
    case Leaf::Scalar: return value.is_string() || value.is_number() || value.is_bool();
    case Leaf::Texts: {
      if (value.is_string()) return true;
      const JsonArray* items = value.if_array();
      return items && std::ranges::all_of(*items, [](const Json& item) { return item.is_string(); });
    }
  }
  return false;
}

/// What a kept value's text (or one of its list's) still does.
std::optional<std::string_view> text_reach_of(const OutsideMembers& facet, const MemberPath& path,
                                              const Json& value) {
  if (!facet.text_reach) return std::nullopt;
  if (value.is_string()) return facet.text_reach(path, value.as_string());
  if (const JsonArray* items = value.if_array()) {
    for (const Json& item : *items) {
      if (!item.is_string()) continue;
      if (auto reach = facet.text_reach(path, item.as_string())) return reach;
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

  /// One member, at `path`, with this machine's at the same place (or none).
  void member(const Json& value, const Json* mine, MemberPath& path) {
    if (mine && *mine == value) return;
    const Found found = match(shared, path, match(patterns, path));
    if (found.leaf && fits(*found.leaf, value)) {
      if (const auto fault = value_fault(*found.leaf, value)) {
        hold(path, value, fault);
      } else if (const auto reach = text_reach_of(facet, path, value)) {
        hold(path, value, reach);
      }
    } else if (found.inside && value.is_object()) {
      object(value.as_object(), mine, path);
    } else if (found.inside && value.is_array() && kind != "toml") {
      // A TOML text's lists are held whole: its keys have no place in a list.
      list(value.as_array(), mine, path);
    } else if (!(found.inside && value.is_null())) {
      hold(path, value, std::nullopt);
    }
  }

  void object(const JsonObject& members, const Json* own, MemberPath& path) {
    for (const auto& entry : members) {
      if (path.empty() && entry.key() == skipped) continue;
      path.emplace_back(entry.key());
      const Json* mine = own && own->is_object() ? own->as_object().if_contains(entry.key()) : nullptr;
      // A name the tool fills in before it reads the file holds what it fills in, whatever its place keeps.
      if (facet.fills_names && !(mine && *mine == entry.value()) &&
          (references_environment(entry.key()) || breaks_lines(entry.key()))) {
        hold(path, entry.value(), "environment");
      } else {
        member(entry.value(), mine, path);
      }
      path.pop_back();
    }
  }

  void list(const JsonArray& items, const Json* own, MemberPath& path) {
    const JsonArray* mine = own ? own->if_array() : nullptr;
    for (std::size_t index = 0; index < items.size(); ++index) {
      path.push_back(std::to_string(index));
      member(items[index], mine && index < mine->size() ? &(*mine)[index] : nullptr, path);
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

/// The held keys of a TOML document, taken out of it, each with this machine's own key (`own`, that text
/// read) put in its place where it has one; `source` is the text it was read from.
std::vector<HeldMember> hold_toml(const OutsideMembers& facet, MemberPatterns patterns, MemberPatterns shared,
                                  toml::Document& document, std::string_view source,
                                  const toml::Document* own, const MemberPath& own_members) {
  const Json tree = document.to_json();
  if (!tree.is_object()) return {};
  const Json own_tree = own ? own->to_json() : Json();
  Walk walk{facet, patterns, shared, "toml", {}, own_members, {}};
  MemberPath path;
  walk.object(tree.as_object(), &own_tree, path);
  for (HeldMember& member : walk.held) {
    const toml::KeyPath at = key_path(member.path);
    // A value of this machine's takes the place of the data's where it stands; a table made by the tables
    // below it is made anew.
    const bool mine = own && own->get(at);
    if (!mine || own->table_style(at) == toml::TableStyle::Implicit) document.remove(at);
    if (mine) member.kept_own = copy_toml(document, *own, at);
    if (mine && !member.kept_own) document.remove(at);
    member.source = std::string(source);
  }
  return std::move(walk.held);
}

/// A whole text that does not read, held: nothing of it is judged, so nothing of it is kept.
HeldMember unreadable(std::string_view kind, MemberPath path, std::string_view text) {
  return {std::string(kind), std::move(path), Json(text), "unreadable", {}};
}

bool is_index(std::string_view piece) {
  return !piece.empty() && std::ranges::all_of(piece, [](char c) { return c >= '0' && c <= '9'; });
}

/// The object or list member of `at` named by `piece`, or none.
template <typename Value>
Value* child(Value& at, const std::string& piece) {
  if (auto* object = at.if_object()) return object->if_contains(piece);
  auto* items = at.if_array();
  if (!items || !is_index(piece)) return nullptr;
  const std::size_t index = std::stoul(piece);
  return index < items->size() ? &(*items)[index] : nullptr;
}

/// The member of `root` at the path, or none.
template <typename Value>
Value* at_path(Value* root, const MemberPath& path) {
  for (std::size_t index = 0; index < path.size() && root; ++index) root = child(*root, path[index]);
  return root;
}

/// Takes a member out of a JSON value by its path; the objects that held it stay, empty or not (a Codex
/// provider's `auth` must be there). Several out of one list go last first, so that each place still holds.
void remove_at(Json& root, const MemberPath& path) {
  Json* at = &root;
  for (std::size_t index = 0; index + 1 < path.size() && at; ++index) at = child(*at, path[index]);
  if (!at || path.empty()) return;
  if (JsonObject* object = at->if_object()) {
    remove_member(*object, path.back());
  } else if (JsonArray* items = at->if_array(); items && is_index(path.back())) {
    const std::size_t index = std::stoul(path.back());
    if (index < items->size()) items->erase(items->begin() + static_cast<std::ptrdiff_t>(index));
  }
}

/// Puts a member back at its path: an item of a list goes back in at its place, or, with `replace`, in
/// place of the item there.
void set_at(Json& root, const MemberPath& path, const Json& value, bool replace) {
  Json* at = &root;
  for (std::size_t index = 0; index < path.size(); ++index) {
    const std::string& piece = path[index];
    const bool last = index + 1 == path.size();
    if (JsonArray* items = at->if_array(); items && is_index(piece)) {
      const std::size_t place = std::min<std::size_t>(std::stoul(piece), items->size());
      if (last && replace && place < items->size()) {
        (*items)[place] = value;
        return;
      }
      if (last) {
        items->insert(items->begin() + static_cast<std::ptrdiff_t>(place), value);
        return;
      }
      if (place == items->size()) items->emplace_back(JsonObject{});
      at = &(*items)[place];
      continue;
    }
    if (!at->is_object()) *at = JsonObject{};
    at = &at->as_object()[piece];
  }
  *at = value;
}

/// Takes a held member out of a JSON value, or puts this machine's own value (at the same place of `own`,
/// which is not changed) in its place.
void take_out(Json& root, const Json* own, HeldMember& member) {
  const Json* mine = member.path.empty() ? nullptr : at_path(own, member.path);
  Json* theirs = mine ? at_path(&root, member.path) : nullptr;
  if (!theirs) return remove_at(root, member.path);
  *theirs = *mine;
  member.kept_own = true;
}

std::vector<HeldMember> held_in_settings(AppType app, Json& settings, const Json* own, bool take) {
  std::vector<HeldMember> held;
  if (!settings.is_object()) return held;
  const OutsideMembers& facet = outside_members(app);
  // A TOML text's keys are its own; the settings object's are shared with a JSON snippet.
  Walk walk{facet,     facet.settings,    facet.toml_member.empty() ? facet.shared : MemberPatterns{},
            "setting", facet.toml_member, {},
            {}};
  MemberPath path;
  walk.object(settings.as_object(), own, path);
  held = std::move(walk.held);
  if (!facet.toml_member.empty()) {
    const MemberPath member{std::string(facet.toml_member)};
    const Json* mine = JsonView(own)[facet.toml_member].get();
    if (Json* text = settings.as_object().if_contains(facet.toml_member); text && !(mine && *mine == *text)) {
      // Read as the tool's writer reads it; one that does not read, or is no text, is held whole.
      auto document = text->is_string() ? toml::Document::parse(text->as_string())
                                        : Result<toml::Document, std::string>(std::unexpected("no text"));
      if (!document) {
        held.push_back(text->is_string() ? unreadable("setting", member, text->as_string())
                                         : HeldMember{"setting", member, *text, "unknown", {}});
      } else {
        const auto own_document = toml::Document::parse(JsonView(own)[facet.toml_member].text());
        std::vector<HeldMember> keys =
            hold_toml(facet, facet.toml, facet.shared, *document, text->as_string(),
                      own_document ? &*own_document : nullptr, {});
        if (take && !keys.empty()) *text = document->print();
        for (HeldMember& key : keys) held.push_back(std::move(key));
      }
    }
  }
  if (take) {
    for (auto member = held.rbegin(); member != held.rend(); ++member) {
      if (member->kind != "toml") take_out(settings, own, *member);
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
  // This machine's own text, as it is: nothing of it comes from outside.
  if (text == own) return std::string(text);
  const OutsideMembers& facet = outside_members(app);
  const ToolTraits& tool = tool_traits(app);
  const MemberPath own_members = own_member_paths(app);
  const std::size_t before = held.size();
  // The reading, printed: what a write merges is what was judged. A text that prints as it came but for the
  // blanks at its ends, which every reader trims, stays as it came.
  const auto printed = [&](std::string print) {
    return held.size() == before && trim(print) == trim(text) ? std::string(text) : print;
  };
  if (tool.common_snippet == CommonSnippet::Toml) {
    auto document = read_toml_snippet(text);
    if (!document) {
      held.push_back(unreadable("text", {}, text));
      return std::string(own);
    }
    const std::string source = document->print();
    const auto own_document = read_toml_snippet(own);
    for (HeldMember& member : hold_toml(facet, facet.snippet, facet.shared, *document, source,
                                        own_document ? &*own_document : nullptr, own_members))
      held.push_back(std::move(member));
    std::string print = document->print();
    if (!print.empty() && !print.ends_with('\n')) print += '\n';
    return printed(std::move(print));
  }
  auto parsed = read_json_snippet(text);
  if (!parsed) {
    held.push_back(unreadable("text", {}, text));
    return std::string(own);
  }
  const Json own_json = read_json_snippet(own).value_or(Json());
  Walk walk{facet,
            facet.snippet,
            facet.shared,
            tool.common_snippet == CommonSnippet::JsonEnv ? "variable" : "setting",
            {},
            own_members,
            {}};
  MemberPath path;
  walk.object(parsed->as_object(), &own_json, path);
  for (auto member = walk.held.rbegin(); member != walk.held.rend(); ++member)
    take_out(*parsed, &own_json, *member);
  for (HeldMember& member : walk.held) held.push_back(std::move(member));
  return printed(write_json_pretty(*parsed));
}

namespace {

/// Puts a TOML key back, copied from the text it was taken from where that still reads, in the place of
/// this machine's own that stayed meanwhile.
bool put_toml_back(toml::Document& document, const HeldMember& member) {
  if (auto source = toml::Document::parse(member.source)) {
    if (member.kept_own && source->table_style(key_path(member.path)) == toml::TableStyle::Implicit)
      document.remove(key_path(member.path));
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
  set_at(settings, member.path, member.value, member.kept_own);
}

std::string put_snippet_member_back(AppType app, std::string_view text, const HeldMember& member) {
  // A whole text taken in is the snippet again, as it came; still unread, it is merged nowhere.
  if (member.kind == "text" && member.value.is_string()) return std::string(member.value.as_string());
  if (member.path.empty()) return std::string(text);
  if (tool_traits(app).common_snippet == CommonSnippet::Toml) {
    auto document = read_toml_snippet(text);
    if (!document || !put_toml_back(*document, member)) return std::string(text);
    return document->print();
  }
  Json snippet =
      trim(text).empty() ? Json(JsonObject{}) : read_json_snippet(text).value_or(Json(JsonObject{}));
  set_at(snippet, member.path, member.value, member.kept_own);
  return write_json_pretty(snippet);
}

}  // namespace quilvane
