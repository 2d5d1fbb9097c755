// Finds the catalog entry Codex itself uses for "gpt-5.5": in Codex's `models_cache.json`, else in the list
// an installed Codex prints, else the copy carried inside the program. Looked up once per process.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/write_plan.h"

namespace quilvane {

Result<Json> get_gpt55_template(Files& files);
Result<Json> resolve_gpt55_template(Files& files);
std::optional<Json> find_gpt55_model_entry(const Json& value);
std::optional<Json> builtin_gpt55_template();
/// Copies `supports_reasoning_summaries` and `supports_parallel_tool_calls` from the carried entry where the
/// entry lacks them.
void fill_missing_from_builtin_template(Json& entry);

/// The Codex programs to ask, in order, each once.
std::vector<Path> codex_executable_candidates();
void push_candidate_unique(std::vector<Path>& list, const Path& path);
void push_candidate_if_exists(std::vector<Path>& list, const Path& path);
/// Every version folder below `directory` that holds the trailing path, newest-looking first.
void push_version_dir_candidates(std::vector<Path>& list, const Path& directory,
                                 std::initializer_list<std::string_view> trailing);

/// Forgets the cached entry; for tests.
void reset_gpt55_template_cache();

}  // namespace quilvane
