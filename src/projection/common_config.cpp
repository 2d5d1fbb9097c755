#include "projection/common_config.h"

#include <algorithm>
#include <span>

#include "base/json_readings.h"
#include "base/text.h"
#include "formats/toml_document.h"
#include "model/tool_traits.h"

namespace quilvane {

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

bool same_scalar(const Json& a, const Json& b) {
  if (a.kind() != b.kind()) {
    // Signed and unsigned integers of the same value are one number; doubles never equal integers.
    if ((a.is_int64() || a.is_uint64()) && (b.is_int64() || b.is_uint64())) return a == b;
    return false;
  }
  return a == b;
}

/// Matches each of `wanted` in turn with the first element of `array` not matched yet that contains it,
/// marking it in `used`; the count of those matched. The elements before the first one not matched are
/// passed over at once, so that an array of equal elements is matched in one pass.
std::size_t match_elements(const JsonArray& array, const JsonArray& wanted, std::vector<bool>& used,
                           bool stop_at_miss) {
  used.assign(array.size(), false);
  std::size_t first_free = 0;
  std::size_t matched = 0;
  for (const Json& element : wanted) {
    bool found = false;
    for (std::size_t i = first_free; i < array.size() && !found; ++i) {
      if (!used[i] && json_contains(array[i], element)) used[i] = found = true;
    }
    if (found) {
      ++matched;
    } else if (stop_at_miss) {
      return matched;
    }
    while (first_free < array.size() && used[first_free]) ++first_free;
  }
  return matched;
}

/// A value of a document that may change moved on, one of a document read only copied.
template <class Value>
decltype(auto) pass_on(Value& value) {
  if constexpr (std::is_const_v<Value>) {
    return static_cast<Value&>(value);
  } else {
    return std::move(value);
  }
}

/// What is left of `array` without the first element not taken yet that contains each of `elements`, in one
/// pass that keeps what stays in its order. `held`, where given, says whether every one of `elements` was
/// found (`json_contains`).
template <class Array>
JsonArray elements_left(Array& array, const JsonArray& elements, bool* held = nullptr) {
  std::vector<bool> taken;
  const std::size_t matched = match_elements(array, elements, taken, false);
  if (held) *held = matched == elements.size();
  if (matched == 0) return pass_on(array);
  JsonArray kept;
  kept.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (!taken[i]) kept.push_back(pass_on(array[i]));
  }
  return kept;
}

/// What of the object `mine` the snippet's `theirs` leaves, deleting objects and arrays that become empty,
/// in one pass that keeps what stays in its order: taking members out one at a time would move the rest
/// each time. `held`, where given, says whether `mine` holds all of `theirs` (`json_contains`); the walk
/// stops at the first member it does not.
template <class Object>
JsonObject members_left(Object& mine, const JsonObject& theirs, bool* held = nullptr) {
  JsonObject kept;
  kept.reserve(mine.size());
  std::size_t found = 0;
  bool all = true;
  for (auto& member : mine) {
    auto& own = member.value();
    const Json* wanted = theirs.if_contains(member.key());
    if (!wanted) {
      kept.emplace(member.key(), pass_on(own));
      continue;
    }
    ++found;
    if (wanted->is_object() && own.is_object()) {
      JsonObject rest = members_left(own.as_object(), wanted->as_object(), held ? &all : nullptr);
      if (!rest.empty()) kept.emplace(member.key(), std::move(rest));
    } else if (wanted->is_array() && own.is_array()) {
      JsonArray rest = elements_left(own.as_array(), wanted->as_array(), held ? &all : nullptr);
      if (!rest.empty()) kept.emplace(member.key(), std::move(rest));
    } else if (!json_contains(own, *wanted)) {
      all = false;
      kept.emplace(member.key(), pass_on(own));
    }
    if (held && !all) break;
  }
  if (held) *held = all && found == theirs.size();
  return kept;
}

/// `remove_json_snippet` on a copy, copying only what stays. `held` as `members_left`'s.
Json json_without_snippet(const Json& document, const Json& snippet, bool* held = nullptr) {
  if (!document.is_object() || !snippet.is_object()) {
    if (held) *held = json_contains(document, snippet);
    return document;
  }
  return members_left(document.as_object(), snippet.as_object(), held);
}

using toml::Document;
using toml::KeyPath;

KeyPath child(const KeyPath& path, const std::string& key) {
  KeyPath out = path;
  out.push_back(key);
  return out;
}

void merge_toml_tables(Document& document, const Document& snippet, const KeyPath& path) {
  for (const std::string& key : snippet.keys(path)) {
    const KeyPath at = child(path, key);
    if (document.is_table_like(at) && snippet.is_table_like(at)) {
      merge_toml_tables(document, snippet, at);
    } else {
      // The walk comes down only where the document holds a table too, so the item has a place: the copy
      // cannot meet another kind of item above it.
      (void)document.copy_item(snippet, at, at);
    }
  }
}

/// Whether the values at `at` are written alike, so that they read alike: each then holds the other but for
/// a float that is not a number, which equals nothing, so a text that may hold one is read instead.
bool written_alike(const Document& document, const Document& snippet, const KeyPath& at) {
  const auto mine = document.value_text(at);
  const auto theirs = snippet.value_text(at);
  return mine && theirs && *mine == *theirs && mine->find("nan") == std::string_view::npos;
}

/// `json_contains` of the two documents' values below the table `at`, reading only the values not written
/// alike.
bool toml_contains(const Document& document, const Document& snippet, KeyPath& at) {
  for (const std::string& key : snippet.keys(at)) {
    at.push_back(key);
    bool held = false;
    if (snippet.is_table_like(at)) {
      held = document.is_table_like(at) && toml_contains(document, snippet, at);
    } else if (written_alike(document, snippet, at)) {
      held = true;
    } else if (const auto own = document.get(at)) {
      held = json_contains(*own, *snippet.get(at));
    }
    at.pop_back();
    if (!held) return false;
  }
  return true;
}

/// What of the document's table `at` the snippet's holds: the paths that go whole, and the arrays that keep
/// what the snippet's elements leave. True when nothing of the table is left, so that it goes whole.
bool toml_snippet_removals(const Document& document, const Document& snippet, KeyPath& at,
                           std::vector<KeyPath>& removed, std::vector<std::pair<KeyPath, Json>>& left) {
  std::size_t gone = 0;
  const std::size_t own_count = document.keys(at).size();
  for (const std::string& key : snippet.keys(at)) {
    at.push_back(key);
    if (document.kind(at) == toml::ItemKind::None) {
      at.pop_back();
      continue;
    }
    if (document.is_table_like(at) && snippet.is_table_like(at)) {
      const std::size_t first = removed.size();
      const std::size_t first_left = left.size();
      if (toml_snippet_removals(document, snippet, at, removed, left)) {
        // Emptied: the table goes, and what was taken out of it with it.
        removed.resize(first);
        left.resize(first_left);
        removed.push_back(at);
        ++gone;
      }
    } else if (written_alike(document, snippet, at)) {
      removed.push_back(at);
      ++gone;
    } else {
      const Json own = *document.get(at);
      const Json wanted = *snippet.get(at);
      if (own.is_array() && wanted.is_array()) {
        JsonArray rest = elements_left(own.as_array(), wanted.as_array());
        if (rest.empty()) {
          removed.push_back(at);
          ++gone;
        } else {
          // What is left of the document's own array at the same key: it goes back where it was read.
          left.emplace_back(at, std::move(rest));
        }
      } else if (json_contains(own, wanted)) {
        removed.push_back(at);
        ++gone;
      }
    }
    at.pop_back();
  }
  return gone == own_count;
}

bool toml_contains(const Document& document, const Document& snippet) {
  KeyPath at;
  return toml_contains(document, snippet, at);
}

void remove_toml_snippet(Document& document, const Document& snippet) {
  KeyPath at;
  std::vector<KeyPath> removed;
  std::vector<std::pair<KeyPath, Json>> left;
  (void)toml_snippet_removals(document, snippet, at, removed, left);
  document.remove_all(removed);
  for (const auto& [path, value] : left) (void)document.set(path, value);
}

/// Whether a JSON value holds something at a dotted path.
bool holds_path(const Json& value, std::string_view path) {
  const Json* at = &value;
  for (const std::string_view key : split(path, ".")) {
    at = at->is_object() ? at->as_object().if_contains(key) : nullptr;
    if (!at) return false;
  }
  return true;
}

bool holds_any_path(const Json& value, std::span<const std::string_view> paths) {
  return std::ranges::any_of(paths, [&](std::string_view path) { return holds_path(value, path); });
}

/// Takes a dotted path out of a JSON value.
void remove_path(Json& value, std::string_view path) {
  Json* holder = &value;
  for (std::size_t dot = path.find('.'); dot != std::string_view::npos; dot = path.find('.')) {
    holder = holder->is_object() ? holder->as_object().if_contains(path.substr(0, dot)) : nullptr;
    if (!holder) return;
    path.remove_prefix(dot + 1);
  }
  if (holder->is_object()) remove_member(holder->as_object(), path);
}

}  // namespace

JsonResult<Json> read_json_snippet(std::string_view text) {
  Json parsed = TRY(parse_json(trim(text)));
  // Merged member by member: any other value would take the place of the whole document.
  if (!parsed.is_object()) return fail(std::string("expected an object"));
  return parsed;
}

namespace {

/// `read_json_snippet` for a reader that only looks at it, sharing the reading (`parse_json_shared`).
JsonResult<std::shared_ptr<const Json>> look_at_json_snippet(std::string_view text) {
  auto parsed = TRY(parse_json_shared(trim(text)));
  if (!parsed->is_object()) return fail(std::string("expected an object"));
  return parsed;
}

}  // namespace

Result<toml::Document, std::string> read_toml_snippet(std::string_view text) {
  return toml::Document::parse(trim(text));
}

namespace {

/// Takes the provider's own members out of a TOML snippet as read; how many went.
std::size_t remove_own_members(const ToolTraits& tool, Document& snippet) {
  std::vector<toml::KeyPath> own;
  for (const std::string_view path : tool.snippet_never_sets) {
    toml::KeyPath& key = own.emplace_back();
    for (const std::string_view piece : split(path, ".")) key.emplace_back(piece);
  }
  return own.empty() ? 0 : snippet.remove_all(own);
}

}  // namespace

std::string snippet_without_own_members(AppType app, std::string_view text) {
  const ToolTraits& tool = tool_traits(app);
  if (tool.snippet_never_sets.empty()) return std::string(text);
  if (tool.common_snippet == CommonSnippet::Toml) {
    auto document = read_toml_snippet(text);
    if (!document) return std::string(text);
    return remove_own_members(tool, *document) > 0 ? document->print() : std::string(text);
  }
  auto parsed = read_json_snippet(text);
  if (!parsed) return std::string(text);
  for (const std::string_view path : tool.snippet_never_sets) remove_path(*parsed, path);
  return write_json(*parsed);
}

void merge_json(Json& document, const Json& snippet) {
  if (!document.is_object() || !snippet.is_object()) {
    document = snippet;
    return;
  }
  JsonObject& target = document.as_object();
  for (const auto& member : snippet.as_object()) {
    if (Json* existing = target.if_contains(member.key())) {
      merge_json(*existing, member.value());
    } else {
      target[member.key()] = member.value();
    }
  }
}

bool json_contains(const Json& document, const Json& snippet) {
  if (snippet.is_object()) {
    if (!document.is_object()) return false;
    for (const auto& member : snippet.as_object()) {
      const Json* mine = document.as_object().if_contains(member.key());
      if (!mine || !json_contains(*mine, member.value())) return false;
    }
    return true;
  }
  if (snippet.is_array()) {
    if (!document.is_array()) return false;
    std::vector<bool> used;
    return match_elements(document.as_array(), snippet.as_array(), used, true) == snippet.as_array().size();
  }
  return same_scalar(document, snippet);
}

void remove_json_snippet(Json& document, const Json& snippet) {
  if (!document.is_object() || !snippet.is_object()) return;
  JsonObject kept = members_left(document.as_object(), snippet.as_object());
  document.as_object() = std::move(kept);
}

Json merge_provider_settings(AppType app, const Json& base, const Json& over) {
  Json merged = base;
  merge_json(merged, over);
  if (tool_traits(app).common_snippet != CommonSnippet::Toml || !merged.is_object()) return merged;
  const std::string_view mine = JsonView(base)["config"].text();
  const std::string_view theirs = JsonView(over)["config"].text();
  if (blank(mine) || blank(theirs)) return merged;
  auto document = Document::parse(mine);
  const auto projected = Document::parse(theirs);
  if (!document || !projected) return merged;
  merge_toml_tables(*document, *projected, {});
  merged.as_object()["config"] = document->print();
  return merged;
}

Result<std::string> merge_codex_common_config_snippet(std::string_view config, std::string_view snippet,
                                                      bool enabled) {
  if (blank(snippet)) return std::string(config);
  Document document;
  if (!blank(config)) {
    auto parsed = Document::parse(config);
    if (!parsed) return fail_message("Invalid Codex config.toml: {}", parsed.error());
    document = std::move(*parsed);
  }
  auto parsed_snippet = read_toml_snippet(snippet);
  if (!parsed_snippet) return fail_message("Invalid Codex common config snippet: {}", parsed_snippet.error());
  if (enabled) {
    merge_toml_tables(document, *parsed_snippet, {});
  } else {
    remove_toml_snippet(document, *parsed_snippet);
  }
  return document.print();
}

Result<Json> remove_common_config_snippet(AppType app, const Json& settings, std::string_view whole,
                                          bool own_members_too) {
  Json copy = settings;
  if (blank(whole)) return copy;
  const std::string own_kept =
      own_members_too ? std::string(trim(whole)) : snippet_without_own_members(app, trim(whole));
  const std::string_view snippet = own_kept;
  const ToolTraits& tool = tool_traits(app);
  switch (tool.common_snippet) {
    case CommonSnippet::Json: {
      auto parsed = read_json_snippet(snippet);
      if (!parsed) return fail_message("Invalid {} common config: {}", tool.variant_name, parsed.error());
      remove_json_snippet(copy, *parsed);
      return copy;
    }
    case CommonSnippet::Toml: {
      const std::string_view config = JsonView(copy)["config"].text();
      Document document;
      if (!blank(config)) {
        auto parsed = Document::parse(config);
        if (!parsed)
          return fail_message("Invalid Codex config.toml while removing common config: {}", parsed.error());
        document = std::move(*parsed);
      }
      auto parsed_snippet = read_toml_snippet(snippet);
      if (!parsed_snippet)
        return fail_message("Invalid Codex common config snippet: {}", parsed_snippet.error());
      remove_toml_snippet(document, *parsed_snippet);
      if (copy.is_object()) copy.as_object()["config"] = document.print();
      return copy;
    }
    case CommonSnippet::JsonEnv: {
      auto parsed = read_json_snippet(snippet);
      if (!parsed) return fail_message("Invalid {} common config: {}", tool.variant_name, parsed.error());
      if (Json* env = find_member(copy, "env")) remove_json_snippet(*env, *parsed);
      return copy;
    }
    case CommonSnippet::None: return copy;
  }
  return copy;
}

namespace {

/// Whether the settings of a tool whose snippet is JSON hold every member of the read snippet.
bool carries_json_snippet(CommonSnippet kind, const Json& settings, const Json& snippet) {
  if (kind == CommonSnippet::Json) return json_contains(settings, snippet);
  const JsonView env = JsonView(settings)["env"];
  if (kind != CommonSnippet::JsonEnv || !env.is_object()) return false;
  for (const auto& member : snippet.as_object()) {
    const Json* mine = env.object()->if_contains(member.key());
    if (!mine || !json_contains(*mine, member.value())) return false;
  }
  return true;
}

}  // namespace

bool should_apply_common_config(AppType app, const Provider& provider,
                                const std::optional<std::string>& snippet) {
  if (provider.meta && provider.meta->common_config_enabled) {
    return *provider.meta->common_config_enabled && snippet && !blank(*snippet);
  }
  if (!snippet || blank(*snippet)) return false;
  // Older providers carried the snippet inside their own settings; those keep using it.
  const Json& settings = provider.settings_config;
  switch (const CommonSnippet kind = tool_traits(app).common_snippet) {
    case CommonSnippet::Json:
    case CommonSnippet::JsonEnv: {
      auto parsed = look_at_json_snippet(*snippet);
      return parsed && carries_json_snippet(kind, settings, **parsed);
    }
    case CommonSnippet::Toml: {
      const std::string_view config = JsonView(settings)["config"].text();
      if (blank(config)) return false;
      auto document = Document::parse(config);
      auto wanted = read_toml_snippet(*snippet);
      return document && wanted && toml_contains(*document, *wanted);
    }
    case CommonSnippet::None: return false;
  }
  return false;
}

std::optional<Result<Json>> carried_common_config_removed(AppType app, const Provider& provider,
                                                          std::string_view snippet) {
  return carried_common_config_removed(app, provider, provider.settings_config, snippet);
}

std::optional<Result<Json>> carried_common_config_removed(AppType app, const Provider& provider,
                                                          const Json& settings, std::string_view snippet) {
  const ToolTraits& tool = tool_traits(app);
  if (tool.common_snippet == CommonSnippet::None || (provider.meta && provider.meta->common_config_enabled)) {
    // Neither reads the settings: the provider's choice, or a tool that has no snippet, decides.
    if (!should_apply_common_config(app, provider, std::optional<std::string>(snippet))) return std::nullopt;
    return remove_common_config_snippet(app, settings, snippet);
  }
  // The settings and the snippet are each read once: the check that the settings carry the whole snippet
  // and the removal of all but the provider's own members work on the same readings.
  if (blank(snippet)) return std::nullopt;
  if (tool.common_snippet != CommonSnippet::Toml) {
    const auto carried = look_at_json_snippet(snippet);
    if (!carried) return std::nullopt;
    if (tool.common_snippet == CommonSnippet::Json && !holds_any_path(**carried, tool.snippet_never_sets)) {
      // The check and the removal are one walk: what the walk leaves counts only where all was found.
      bool held = false;
      Json left = json_without_snippet(settings, **carried, &held);
      if (!held) return std::nullopt;
      return left;
    }
    if (!carries_json_snippet(tool.common_snippet, settings, **carried)) return std::nullopt;
    // Copied only where there is something of the provider's own to take out of it.
    std::optional<Json> own_removed;
    if (holds_any_path(**carried, tool.snippet_never_sets)) {
      own_removed = **carried;
      for (const std::string_view path : tool.snippet_never_sets) remove_path(*own_removed, path);
    }
    const Json& wanted = own_removed ? *own_removed : **carried;
    if (tool.common_snippet == CommonSnippet::Json) return json_without_snippet(settings, wanted);
    Json copy = settings;
    if (Json* env = find_member(copy, "env")) remove_json_snippet(*env, wanted);
    return copy;
  }
  const std::string_view config = JsonView(settings)["config"].text();
  if (blank(config)) return std::nullopt;
  auto document = Document::parse(config);
  if (!document) return std::nullopt;
  // The values the snippet reads as, where the step that made it kept them; else its reading.
  const std::string_view text = trim(snippet);
  std::optional<Document> wanted = toml::kept_text_reading(text);
  if (!wanted) {
    auto read = read_toml_snippet(text);
    if (!read) return std::nullopt;
    wanted = std::move(*read);
  }
  if (!toml_contains(*document, *wanted)) return std::nullopt;
  remove_own_members(tool, *wanted);
  remove_toml_snippet(*document, *wanted);
  Json copy = settings;
  if (copy.is_object()) copy.as_object()["config"] = document->print();
  return copy;
}

}  // namespace quilvane
