#include "live/openclaw/openclaw_config.h"

#include <mutex>

#include "base/log.h"
#include "base/text.h"
#include "base/told_kinds.h"
#include "formats/json5_document.h"
#include "live/file_backups.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace quilvane {
namespace {

constexpr std::string_view kSkeleton = "{\n  models: {\n    mode: 'merge',\n    providers: {},\n  },\n}\n";

std::mutex& openclaw_write_lock() {
  static std::mutex lock;
  return lock;
}

Result<OpenClawFileState> read_state(Files& files, const Path& path) {
  if (!files.path_exists(path)) return OpenClawFileState{};
  return OpenClawFileState{TRY(files.read_text_file(path))};
}

/// The reader's message follows the file's path, so that the error names the file.
Result<Json> parse_plain(std::string_view text, std::string_view context) {
  return map_error(json5::parse(text), [&](const std::string& error) {
    const std::string file = path_text(get_openclaw_config_path());
    return AppError::config(fmt::format("{}{}: {}", context, file, error)).told_as(Told::Json, {file});
  });
}

}  // namespace

std::vector<Warning> collect_openclaw_health_warnings(const Json& config) {
  std::vector<Warning> warnings;
  const JsonView root(config);
  if (!root.is_object()) return warnings;
  if (const auto profile = root["tools"]["profile"].string();
      root["tools"].is_object() && profile &&
      !is_one_of(*profile, {"minimal", "coding", "messaging", "full"})) {
    warnings.push_back(warning(Told::SettingValueUnsupported, {"tools.profile", *profile},
                               fmt::format("tools.profile uses unsupported value '{}'.", *profile)));
  }
  if (root["agents"]["defaults"].is_object() && root["agents"]["defaults"]["timeout"].exists()) {
    warnings.push_back(warning(Told::SettingRenamed,
                               {"agents.defaults.timeout", "agents.defaults.timeoutSeconds"},
                               "agents.defaults.timeout is deprecated; use agents.defaults.timeoutSeconds."));
  }
  const JsonView env = root["env"];
  for (const std::string_view member : {"vars", "shellEnv"}) {
    if (!env.is_object() || !env[member].exists() || env[member].is_object()) continue;
    const std::string setting = fmt::format("env.{}", member);
    warnings.push_back(warning(
        Told::SettingNotAnObject, {setting},
        fmt::format("{} should be an object. The current value looks stringified or malformed.", setting)));
  }
  return warnings;
}

Path get_openclaw_config_path() { return get_openclaw_dir() / "openclaw.json"; }

Result<Path> get_openclaw_workspace_dir(Files& files) {
  const Path directory = get_openclaw_dir();
  const Path config = get_openclaw_config_path();
  const std::optional<std::string> text = TRY(files.read_text_file_if_exists(config));
  if (!text) return directory / "workspace";
  const Json value = TRY(map_error(json5::parse(*text), [&](const std::string& error) {
    return AppError::config(fmt::format("Failed to parse OpenClaw config as JSON5: {}: {}", config, error))
        .told_as(Told::Json, {path_text(config)});
  }));
  const std::string_view configured = trim(JsonView(value)["agents"]["defaults"]["workspace"].text());
  if (configured.empty()) return directory / "workspace";
  // As OpenClaw resolves it: a leading "~" is the home folder; a relative folder is taken from the home
  // folder, where a shell that starts the tool usually stands.
  Path folder = expand_tilde(configured);
  if (folder.is_relative()) folder = get_home_dir() / folder;
  return folder.lexically_normal();
}

Result<OpenClawSnapshot> read_openclaw_snapshot(Files& files) {
  OpenClawSnapshot snapshot{TRY(read_state(files, get_openclaw_config_path())), Json()};
  if (!snapshot.state.text) {
    snapshot.value = JsonObject{{"models", JsonObject{{"mode", "merge"}, {"providers", JsonObject{}}}}};
  } else {
    snapshot.value = TRY(parse_plain(*snapshot.state.text, "Failed to parse OpenClaw config as JSON5: "));
  }
  return snapshot;
}

Result<Json> parse_openclaw_config(Files& files) { return TRY(read_openclaw_snapshot(files)).value; }

Result<OpenClawWriteOutcome> write_openclaw_config(Files& files, std::string_view name, const Json& value) {
  return write_openclaw_config(files, TRY(read_state(files, get_openclaw_config_path())), name, value);
}

namespace {

/// Sets the root member `name` of the document read from `base_text` to `value`: written anew, or, with
/// `merge`, changed by the smallest edit where the member is there.
Result<> set_section(json5::Document& document, std::string_view base_text, std::string_view name,
                     const Json& value, bool merge) {
  const std::string_view line_break = json5::detect_line_break(base_text);
  const auto generated = [](const std::string& error) {
    return AppError::config(fmt::format("Failed to parse generated JSON5 section: {}", error));
  };
  json5::Node& root = *document.root;
  if (merge) {
    // The last member of that name is the one a reader takes, and the one the plain value holds.
    for (std::size_t i = root.members.size(); i-- > 0;) {
      if (root.members[i].written_key() != name) continue;
      const Json before = TRY(map_error(json5::parse(base_text), generated));
      const std::string indentation(json5::indentation_after_last_newline(root.leading));
      TRY(map_error(json5::merge_value(*root.members[i].value, JsonView(before)[name].copy(), value,
                                       indentation, line_break),
                    generated));
      return {};
    }
  }
  return map_error(json5::set_root_member(document, name, value, line_break), generated);
}

Result<OpenClawWriteOutcome> write_openclaw_section(Files& files, const OpenClawFileState& base,
                                                    std::string_view name, const Json& value, bool merge) {
  const Path path = get_openclaw_config_path();
  const std::string_view base_text = base.text ? std::string_view(*base.text) : kSkeleton;

  // Build the new text outside the lock; the lock only guards check, backup and write.
  json5::Document document = TRY(map_error(json5::Document::parse(base_text), [](const std::string& error) {
    const std::string file = path_text(get_openclaw_config_path());
    return AppError::config(
               fmt::format("Failed to parse OpenClaw config as round-trip JSON5 document: {}: {}", file,
                           error))
        .told_as(Told::Json, {file});
  }));
  if (!document.root || !document.root->is_object()) {
    return fail(AppError::config("OpenClaw config root must be a JSON5 object")
                    .told_as(Told::FileNotAnObject, {path_text(path)}));
  }
  TRY(set_section(document, base_text, name, value, merge));
  // The edited text is read again before it can reach the file.
  const std::string new_text = TRY(map_error(document.print_checked(), [](const std::string& error) {
    return AppError::config(fmt::format("Failed to parse generated JSON5 section: {}", error));
  }));

  const std::lock_guard guard(openclaw_write_lock());
  const OpenClawFileState current = TRY(read_state(files, path));
  if (current != base) {
    return fail(AppError::config("OpenClaw config changed on disk. Please reload and try again.")
                    .told_as(Told::FileChangedOutside, {path_text(path)}));
  }
  OpenClawWriteOutcome outcome;
  if (current.text && *current.text == new_text) {
    const Json unchanged =
        TRY(parse_plain(*current.text, "Failed to parse unchanged OpenClaw config as JSON5: "));
    outcome.warnings = collect_openclaw_health_warnings(unchanged);
    return outcome;
  }
  if (current.text) {
    const Path backup = TRY(write_pruned_backup(files, tool_backup_dir("openclaw"), "openclaw", ".json5",
                                                {"json", "json5"}, "OpenClaw", *current.text));
    outcome.backup_path = path_text(backup);
  }
  TRY(files.write_file_atomically(path, new_text));
  const Json written = TRY(parse_plain(new_text, "Failed to parse newly written OpenClaw config as JSON5: "));
  log::debug("OpenClaw config written to {}", path_text(path));
  outcome.warnings = collect_openclaw_health_warnings(written);
  return outcome;
}

}  // namespace

Result<OpenClawWriteOutcome> write_openclaw_config(Files& files, const OpenClawFileState& base,
                                                   std::string_view name, const Json& value) {
  return write_openclaw_section(files, base, name, value, false);
}

Result<OpenClawWriteOutcome> edit_openclaw_config(Files& files, const OpenClawFileState& base,
                                                  std::string_view name, const Json& value) {
  return write_openclaw_section(files, base, name, value, true);
}

Result<std::vector<Warning>> scan_openclaw_config_health(Files& files) {
  const Path path = get_openclaw_config_path();
  const OpenClawFileState state = TRY(read_state(files, path));
  if (!state.text) return std::vector<Warning>{};
  auto parsed = json5::parse(*state.text);
  if (!parsed) {
    return std::vector{
        warning(Told::Json, {path_text(path)},
                fmt::format("OpenClaw config could not be parsed as JSON5: {}", parsed.error()))};
  }
  return collect_openclaw_health_warnings(*parsed);
}

}  // namespace quilvane
