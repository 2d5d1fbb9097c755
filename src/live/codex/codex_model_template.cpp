#include "live/codex/codex_model_template.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "live/codex/codex_catalog_templates.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "settings/tool_paths.h"

namespace quilvane {
namespace {

constexpr std::string_view kTemplateSlug = "gpt-5.5";
/// A Codex that hangs must not hold up a provider switch.
constexpr std::chrono::seconds kProbeTimeLimit{20};

std::mutex cache_mutex;
std::optional<Json> cached_template;

bool is_listed(const Path& path) {
  std::error_code ignored;
  return std::filesystem::symlink_status(path, ignored).type() != std::filesystem::file_type::not_found &&
         std::filesystem::exists(path, ignored);
}

/// The entry as the program's `debug models --bundled` prints it, or nothing (logged at debug level).
std::optional<Json> probe_executable(const Path& program) {
  const std::string name = path_text(program);
  auto output = run_process({name, "debug", "models", "--bundled"}, kProbeTimeLimit);
  if (!output) {
    log::debug("failed to run `{} debug models --bundled`: {}", name, output.error());
    return std::nullopt;
  }
  if (output->exit_code != 0) {
    log::debug("`{} debug models --bundled` failed: {}", name, to_valid_utf8(output->standard_error));
    return std::nullopt;
  }
  auto parsed = parse_json(output->standard_output);
  if (!parsed) {
    log::debug("Failed to parse `{} debug models --bundled` output: {}", name, parsed.error());
    return std::nullopt;
  }
  return find_gpt55_model_entry(*parsed);
}

}  // namespace

std::optional<Json> find_gpt55_model_entry(const Json& value) {
  for (const Json& model : JsonView(value)["models"].items())
    if (model.is_object() && JsonView(model)["slug"] == kTemplateSlug) return model;
  return std::nullopt;
}

std::optional<Json> builtin_gpt55_template() {
  auto parsed = parse_json(builtin_gpt55_template_text());
  if (!parsed) {
    log::warn("Failed to parse bundled gpt-5.5 template: {}", parsed.error());
    return std::nullopt;
  }
  return std::move(*parsed);
}

void fill_missing_from_builtin_template(Json& entry) {
  const auto builtin = builtin_gpt55_template();
  if (!builtin || !builtin->is_object() || !entry.is_object()) return;
  for (std::string_view key : {"supports_reasoning_summaries", "supports_parallel_tool_calls"}) {
    if (entry.as_object().contains(key) || !builtin->as_object().contains(key)) continue;
    entry.as_object()[key] = builtin->as_object().at(key);
  }
}

void push_candidate_unique(std::vector<Path>& list, const Path& path) {
  const std::string text = path_text(path);
  if (std::none_of(list.begin(), list.end(), [&](const Path& known) { return path_text(known) == text; }))
    list.push_back(path);
}

void push_candidate_if_exists(std::vector<Path>& list, const Path& path) {
  if (is_listed(path)) push_candidate_unique(list, path);
}

void push_version_dir_candidates(std::vector<Path>& list, const Path& directory,
                                 std::initializer_list<std::string_view> trailing) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return;
  std::vector<Path> found;
  for (const auto& entry : entries) {
    Path candidate = entry.path();
    for (std::string_view part : trailing) candidate /= part;
    if (is_listed(candidate)) found.push_back(std::move(candidate));
  }
  // Component by component, as text: a plain descending sort of the names.
  std::sort(found.begin(), found.end(), [](const Path& a, const Path& b) {
    return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end(),
                                        [](const Path& x, const Path& y) { return x.string() < y.string(); });
  });
  for (const Path& path : found) push_candidate_unique(list, path);
}

std::vector<Path> codex_executable_candidates() {
  std::vector<Path> list;
  for (const char* plain :
       {"codex", "/opt/homebrew/bin/codex", "/usr/local/bin/codex", "/home/linuxbrew/.linuxbrew/bin/codex"})
    push_candidate_unique(list, plain);
  const std::pair<const char*, std::vector<std::string_view>> variables[] = {
      {"NPM_CONFIG_PREFIX", {"bin", "codex"}},
      {"VOLTA_HOME", {"bin", "codex"}},
      {"ASDF_DATA_DIR", {"shims", "codex"}},
      {"MISE_DATA_DIR", {"shims", "codex"}},
      {"PNPM_HOME", {"codex"}}};
  for (const auto& [name, parts] : variables) {
    if (auto value = get_env(name)) {
      Path path = *value;
      for (std::string_view part : parts) path /= part;
      push_candidate_if_exists(list, path);
    }
  }
  if (auto nvm = get_env("NVM_DIR"))
    push_version_dir_candidates(list, Path(*nvm) / "versions/node", {"bin", "codex"});
  if (auto fnm = get_env("FNM_DIR"))
    push_version_dir_candidates(list, Path(*fnm) / "node-versions", {"installation", "bin", "codex"});
  if (auto appdata = get_env("APPDATA")) {
    const Path npm = Path(*appdata) / "npm";
    for (const char* name : {"codex.cmd", "codex.exe", "codex"}) push_candidate_if_exists(list, npm / name);
  }
  const Path home = get_home_dir();
  for (const char* relative :
       {".nvm/current/bin/codex", ".volta/bin/codex", ".asdf/shims/codex", ".local/share/mise/shims/codex",
        ".config/mise/shims/codex", ".local/bin/codex", ".npm-global/bin/codex", ".npm-packages/bin/codex",
        ".local/share/pnpm/codex", "Library/pnpm/codex"})
    push_candidate_if_exists(list, home / relative);
  push_version_dir_candidates(list, home / ".nvm/versions/node", {"bin", "codex"});
  push_version_dir_candidates(list, home / ".local/share/fnm/node-versions",
                              {"installation", "bin", "codex"});
  push_version_dir_candidates(list, home / "Library/Application Support/fnm/node-versions",
                              {"installation", "bin", "codex"});
  return list;
}

Result<Json> resolve_gpt55_template(Files& files) {
  const Path cache = get_codex_config_dir() / "models_cache.json";
  if (files.path_exists(cache)) {
    // Codex rewrites its cache as it likes; one that cannot be read is passed over as a missing one would
    // be, since the other sources serve as well.
    const auto text = files.read_text_file(cache);
    auto parsed = text ? map_error(parse_json(*text),
                                   [&](const std::string& error) { return AppError::json(cache, error); })
                       : Result<Json>(fail(text.error()));
    if (!parsed) {
      log::warn("Codex models_cache.json is unreadable, looking for the gpt-5.5 entry elsewhere: {}",
                parsed.error());
    } else if (auto entry = find_gpt55_model_entry(*parsed)) {
      fill_missing_from_builtin_template(*entry);
      return std::move(*entry);
    }
  }
  for (const Path& candidate : codex_executable_candidates()) {
    if (auto entry = probe_executable(candidate)) {
      fill_missing_from_builtin_template(*entry);
      return std::move(*entry);
    }
  }
  if (auto builtin = builtin_gpt55_template()) return std::move(*builtin);
  return fail_message(
      "Codex model catalog template `{}` not found. Please start Codex once so models_cache.json is "
      "available, "
      "or ensure the `codex` CLI is on PATH.",
      kTemplateSlug);
}

Result<Json> get_gpt55_template(Files& files) {
  // Concurrent first callers wait for one lookup; a failed one is not remembered.
  std::lock_guard hold(cache_mutex);
  if (!cached_template) cached_template = TRY(resolve_gpt55_template(files));
  return *cached_template;
}

void reset_gpt55_template_cache() {
  std::lock_guard hold(cache_mutex);
  cached_template.reset();
}

}  // namespace quilvane
