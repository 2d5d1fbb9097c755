// Common-config snippets: one text an app that is merged into every provider's settings on a live write and
// taken out again when live settings are read back or a provider is saved.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "formats/toml_document.h"
#include "model/app_type.h"
#include "model/provider.h"

namespace quilvane {

/// A common snippet as every write reads it: its text without the blanks at either end (`trim`'s), read in
/// its tool's shape, a JSON object or a TOML document. The check of what comes from outside reads a snippet
/// here too, so that what it judges is what a write merges.
JsonResult<Json> read_json_snippet(std::string_view text);
Result<toml::Document, std::string> read_toml_snippet(std::string_view text);

/// Deep merge: the snippet's values win; keys only the document has stay.
void merge_json(Json& document, const Json& snippet);
/// Whether every key of `snippet` is in `document` with a containing value (arrays: each element matched to a
/// different one). An integer never equals a floating-point number.
bool json_contains(const Json& document, const Json& snippet);
/// Takes out of `document` what `snippet` holds, deleting objects and arrays that become empty.
void remove_json_snippet(Json& document, const Json& snippet);

/// The snippet without the members that are the provider's own (`ToolTraits::snippet_never_sets`): a
/// snippet never sets a provider's address or key. The text as it is when it does not read.
std::string snippet_without_own_members(AppType app, std::string_view text);
/// The snippet `now`, changed from `before`, with each key it changed that `live` (the tool's settings as
/// its files hold them, snippet merged) changed itself since, holding neither value, put back as `before`
/// had it: merged again, it leaves the files' value there. `now` as it is where no key met or a text does
/// not read.
std::string snippet_without_changes_met(AppType app, std::string_view before, std::string_view now,
                                        const Json& live);
/// The snippet `now`, changed from `before`, with each key of `before` that the change left alone and that
/// `live` changed since as `live` holds it (gone where `live` lacks it): merged again, a value changed in the
/// files by hand stays there rather than going back to the snippet's older copy. `now` as it is where no such
/// key is found or a text does not read.
std::string snippet_following_files(AppType app, std::string_view before, std::string_view now,
                                    const Json& live);
/// `over` merged into a copy of `base` by `merge_json`'s rule (`over`'s values win, keys only `base` has
/// stay); where the tool's settings hold its config file as TOML text, that text is merged key by key the
/// same way, so that a key only `base`'s file has stays. `over`'s text stands where either text does not
/// read.
Json merge_provider_settings(AppType app, const Json& base, const Json& over);
/// Merges (enabled) or removes the snippet's keys in a Codex `config.toml` text.
Result<std::string> merge_codex_common_config_snippet(std::string_view config, std::string_view snippet,
                                                      bool enabled);
/// A changed copy of the settings without the snippet; other apps get a plain copy. The provider's own
/// address and key stay, since the snippet never set them, unless `own_members_too` (a repair that takes a
/// leaked key out of the providers it reached).
Result<Json> remove_common_config_snippet(AppType app, const Json& settings, std::string_view snippet,
                                          bool own_members_too = false);
/// Whether the provider's live write merges the snippet.
bool should_apply_common_config(AppType app, const Provider& provider,
                                const std::optional<std::string>& snippet);
/// Where the provider carries the snippet in its own settings, as older providers did
/// (`should_apply_common_config`), its settings with the snippet taken out as `remove_common_config_snippet`
/// takes it; nothing where it does not carry it.
std::optional<Result<Json>> carried_common_config_removed(AppType app, const Provider& provider,
                                                          std::string_view snippet);
/// The same for the provider's stored `settings`, which its own `settings_config` need not hold.
std::optional<Result<Json>> carried_common_config_removed(AppType app, const Provider& provider,
                                                          const Json& settings, std::string_view snippet);

}  // namespace quilvane
