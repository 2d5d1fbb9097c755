#include "projection/form_changes.h"

#include <optional>
#include <string>

#include "formats/file_changes.h"
#include "formats/toml_document.h"

namespace quilvane {

namespace {

/// The value at `path`, a table as the object of its keys.
std::optional<Json> value_at(const toml::Document& document, const toml::KeyPath& path) {
  const Json whole = document.to_json();
  const Json* value = &whole;
  for (const std::string& key : path) {
    const JsonObject* object = value->if_object();
    value = object ? object->if_contains(key) : nullptr;
    if (!value) return std::nullopt;
  }
  return *value;
}

/// The form's changes from `stored` to `edited` made in `live`, table by table; a value that is no table is
/// compared whole.
void apply_toml_changes(toml::Document& live, const toml::Document& stored, const toml::Document& edited,
                        const toml::KeyPath& path, Removals removals) {
  const auto at = [&](const std::string& key) {
    toml::KeyPath child = path;
    child.push_back(key);
    return child;
  };
  for (const std::string& key : stored.keys(path)) {
    if (edited.kind(at(key)) != toml::ItemKind::None) continue;
    if (removals == Removals::Applied || value_at(live, at(key)) == value_at(stored, at(key)))
      live.remove(at(key));
  }
  for (const std::string& key : edited.keys(path)) {
    const toml::KeyPath child = at(key);
    if (edited.is_table_like(child) && stored.is_table_like(child) && live.is_table_like(child)) {
      apply_toml_changes(live, stored, edited, child, removals);
      continue;
    }
    if (stored.kind(child) != toml::ItemKind::None && value_at(stored, child) == value_at(edited, child))
      continue;
    // The walk comes down only where `live` holds a table too, so the item has a place: the copy cannot
    // meet another kind of item above it.
    (void)live.copy_item(edited, child, child);
  }
}

std::optional<std::string> apply_toml_text_changes(std::string_view live, std::string_view stored,
                                                   std::string_view edited, Removals removals) {
  auto live_document = toml::Document::parse(live);
  const auto stored_document = toml::Document::parse(stored);
  const auto edited_document = toml::Document::parse(edited);
  if (!live_document || !stored_document || !edited_document) return std::nullopt;
  apply_toml_changes(*live_document, *stored_document, *edited_document, {}, removals);
  // The edit's comments too: those it added or removed beside its keys.
  return keep_comments_changed("config.toml", std::string(stored), std::string(edited),
                               live_document->print());
}

}  // namespace

Json apply_form_changes(Json live, const Json& stored, const Json& edited, bool toml_texts,
                        Removals removals) {
  if (edited == stored) return live;
  if (toml_texts && live.is_string() && stored.is_string() && edited.is_string()) {
    if (auto merged =
            apply_toml_text_changes(live.as_string(), stored.as_string(), edited.as_string(), removals))
      return Json(std::move(*merged));
    return edited;
  }
  if (!live.is_object() || !stored.is_object() || !edited.is_object()) return edited;
  JsonObject& out = live.as_object();
  for (const auto& member : stored.as_object()) {
    if (edited.as_object().contains(member.key())) continue;
    const Json* now = out.if_contains(member.key());
    if (removals == Removals::Applied || (now && *now == member.value())) out.erase(member.key());
  }
  for (const auto& [key, value] : edited.as_object()) {
    const Json* before = stored.as_object().if_contains(key);
    if (before && *before == value) continue;
    Json* now = out.if_contains(key);
    out[key] =
        before && now ? apply_form_changes(std::move(*now), *before, value, toml_texts, removals) : value;
  }
  return live;
}

}  // namespace quilvane
