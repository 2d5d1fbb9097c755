// The common snippet changed beside the files it is merged into: the keys of a change that the files
// changed too taken back, and the keys the files changed by hand since followed.
#include <algorithm>
#include <functional>

#include "base/text.h"
#include "formats/file_changes.h"
#include "formats/toml_document.h"
#include "model/tool_traits.h"
#include "projection/common_config.h"

namespace quilvane {

using toml::Document;

namespace {

/// The part of a tool's settings its snippet is merged into, as a value: the settings, their `env`, or
/// their `config` text.
std::optional<Json> merged_part(CommonSnippet kind, const Json& settings) {
  switch (kind) {
    case CommonSnippet::Json: return settings;
    case CommonSnippet::JsonEnv: {
      const Json* env = settings.is_object() ? settings.as_object().if_contains("env") : nullptr;
      return env ? *env : Json(JsonObject());
    }
    case CommonSnippet::Toml: {
      auto document = Document::parse(JsonView(settings)["config"].text());
      if (!document) return std::nullopt;
      return document->to_json();
    }
    case CommonSnippet::None: break;
  }
  return std::nullopt;
}

/// The keys of `change` that `live` changed itself, each put back to what the change found.
FileChange taken_back(const FileChange& change, const Json& live) {
  FileChange back;
  for (const std::vector<std::string>& key : keys_changed_meanwhile(change, live)) {
    const auto met = std::ranges::find(change.keys, key, &KeyChange::key);
    back.keys.push_back(KeyChange{key, met->after, met->before});
  }
  return back;
}

/// The snippet `now` with the keys of `change` laid into it, printed in its tool's language; `now` as it is
/// where nothing is to be laid or a text does not read.
std::string with_keys_laid(CommonSnippet kind, std::string_view now,
                           const std::function<FileChange(const Json& is)>& change) {
  if (kind == CommonSnippet::Toml) {
    auto is = read_toml_snippet(now);
    if (!is) return std::string(now);
    const FileChange laid = change(is->to_json());
    if (laid.keys.empty()) return std::string(now);
    for (const KeyChange& key : laid.keys) {
      if (!key.after) {
        is->remove(key.key);
      } else if (!is->set(key.key, *key.after)) {
        return std::string(now);
      }
    }
    return is->print();
  }
  const auto is = is_blank(now) ? JsonResult<Json>(Json(JsonObject())) : read_json_snippet(now);
  if (!is) return std::string(now);
  const FileChange laid = change(*is);
  if (laid.keys.empty()) return std::string(now);
  const auto written = lay_change_into(laid, *is, ChangedMeanwhile::Take);
  return written ? write_json_pretty(*written) : std::string(now);
}

/// The snippet `before` as a value; none where it does not read.
std::optional<Json> snippet_value(CommonSnippet kind, std::string_view before) {
  if (kind == CommonSnippet::Toml) {
    auto was = read_toml_snippet(before);
    return was ? std::optional<Json>(was->to_json()) : std::nullopt;
  }
  if (is_blank(before)) return Json(JsonObject());
  auto was = read_json_snippet(before);
  return was ? std::optional<Json>(std::move(*was)) : std::nullopt;
}

bool on_one_path(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin());
}

}  // namespace

std::string snippet_without_changes_met(AppType app, std::string_view before, std::string_view now,
                                        const Json& live) {
  const CommonSnippet kind = tool_traits(app).common_snippet;
  const std::optional<Json> part = merged_part(kind, live);
  const std::optional<Json> was = snippet_value(kind, before);
  if (!part || !was) return std::string(now);
  return with_keys_laid(kind, now,
                        [&](const Json& is) { return taken_back(change_between_values(*was, is), *part); });
}

std::string snippet_following_files(AppType app, std::string_view before, std::string_view now,
                                    const Json& live) {
  const CommonSnippet kind = tool_traits(app).common_snippet;
  const std::optional<Json> part = merged_part(kind, live);
  const std::optional<Json> was = snippet_value(kind, before);
  if (!part || !was) return std::string(now);
  return with_keys_laid(kind, now, [&](const Json& is) {
    const FileChange made = change_between_values(*was, is);
    FileChange followed;
    for (KeyChange& key : change_between_values(*was, *part).keys) {
      // A key the files added is the provider's own, which the row reads back; one the change set is its.
      if (!key.before) continue;
      const bool changed =
          std::ranges::any_of(made.keys, [&](const KeyChange& set) { return on_one_path(set.key, key.key); });
      if (!changed) followed.keys.push_back(std::move(key));
    }
    return followed;
  });
}

}  // namespace quilvane
