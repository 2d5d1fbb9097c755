#include "tools/grok/sessions.h"

#include "base/json_repeats.h"
#include "base/text.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "tools/session_common.h"

namespace quilvane {
namespace {

std::vector<Path> session_dirs() {
  const Path grok = get_grok_config_dir();
  return {grok / "sessions", grok / "archived_sessions"};
}

struct GrokSummary {
  std::string id;
  std::optional<std::string> cwd;
  Json summary;
};

/// The summary with its required `info.id`; an array form holds the values in order.
Result<GrokSummary> read_summary(const Path& path) {
  const auto text = read_session_file(path);
  if (!text) return fail_message("Failed to read Grok Build session summary: {}", text.error());
  auto value = parse_json(*text);
  if (!value) return fail_message("Failed to parse Grok Build session summary: {}", value.error());
  // A key of the record, or of its `info`, given twice is not read as the last of them.
  if (const auto repeated = first_repeated_key(*text);
      repeated.size() == 1 || (repeated.size() == 2 && repeated[0] == "info"))
    return fail_message("Failed to parse Grok Build session summary: duplicate field `{}`", repeated.back());
  static constexpr std::string_view keys[] = {"info",       "session_summary", "generated_title",
                                              "created_at", "updated_at",      "last_active_at"};
  if (const JsonArray* array = value->if_array()) {
    JsonObject object;
    for (size_t i = 0; i < array->size() && i < std::size(keys); ++i) object[keys[i]] = (*array)[i];
    *value = std::move(object);
  }
  JsonView summary(*value);
  JsonView info = summary["info"];
  Json info_object;
  if (const JsonArray* array = info.array()) {
    JsonObject object;
    if (!array->empty()) object["id"] = (*array)[0];
    if (array->size() > 1) object["cwd"] = (*array)[1];
    info_object = std::move(object);
    info = JsonView(info_object);
  }
  if (!summary.is_object() || !info.is_object())
    return fail_message("Failed to parse Grok Build session summary: missing field `info`");
  const auto id = info["id"].string();
  if (!id) return fail_message("Failed to parse Grok Build session summary: missing field `id`");
  const std::pair<std::string_view, JsonView> texts[] = {{"cwd", info["cwd"]},
                                                         {"session_summary", summary["session_summary"]},
                                                         {"generated_title", summary["generated_title"]}};
  for (const auto& [name, member] : texts) {
    if (member.has_value() && !member.is_string())
      return fail_message(
          "Failed to parse Grok Build session summary: invalid type of `{}`, expected a string", name);
  }
  GrokSummary result{std::string(*id), owned(info["cwd"].string()), {}};
  result.summary = *value;
  return result;
}

std::optional<std::string> non_blank_text(JsonView value, std::size_t limit) {
  const auto text = value.string();
  if (!text || is_blank(*text)) return std::nullopt;
  return truncate_text(*text, limit);
}

std::optional<SessionMeta> session_from_summary(const Path& path) {
  const auto read = read_summary(path);
  if (!read) return std::nullopt;
  const JsonView summary(read->summary);
  SessionMeta meta;
  meta.provider_id = "grokbuild";
  meta.session_id = read->id;
  meta.title = non_blank_text(summary["generated_title"], 80);
  if (!meta.title) meta.title = non_blank_text(summary["session_summary"], 80);
  meta.summary = non_blank_text(summary["session_summary"], 160);
  if (summary["created_at"].has_value()) meta.created_at = parse_timestamp_ms(summary["created_at"]);
  if (summary["last_active_at"].has_value())
    meta.last_active_at = parse_timestamp_ms(summary["last_active_at"]);
  else if (summary["updated_at"].has_value())
    meta.last_active_at = parse_timestamp_ms(summary["updated_at"]);
  meta.project_dir = read->cwd;
  meta.source_path = path_text(path);
  meta.resume_command = "grok --resume " + shell_quote_session_id(read->id);
  return meta;
}

}  // namespace

std::vector<SessionMeta> GrokSessions::scan() const {
  std::vector<Path> files;
  for (const Path& dir : session_dirs()) collect_files_below(dir, "", files, "summary.json");
  std::vector<SessionMeta> sessions;
  for (const Path& file : files) {
    if (auto meta = session_from_summary(file)) sessions.push_back(std::move(*meta));
  }
  return sessions;
}

Result<std::vector<SessionMessage>> GrokSessions::load_messages(const std::string& source) const {
  const Path folder = Path(source).parent_path();
  if (folder.empty()) return fail_message("Invalid Grok Build session path: {}", source);
  const Path history = folder / "chat_history.jsonl";
  LineReader reader(history, kSessionSizeLimit);
  if (reader.open_error() == std::errc::file_too_large) return fail(session_too_large(history));
  if (!reader.is_open())
    return fail_message("Failed to open Grok Build chat history: {}", reader.open_error().message());
  std::vector<SessionMessage> messages;
  std::optional<std::string> line;
  while (reader.next(line) && line) {
    const auto value = parse_json(*line);
    if (!value || !value->is_object()) continue;
    const JsonView entry(*value);
    const std::string_view type = entry["type"].text();
    if (type != "user" && type != "assistant" && type != "system" && type != "tool") continue;
    const JsonView time = entry["timestamp"].exists() ? entry["timestamp"] : entry["ts"];
    std::vector<std::string> calls;
    std::string text = message_content_to_text(entry["content"], &calls);
    if (auto message = message_unless_blank(std::string(type), std::move(text), parse_timestamp_ms(time),
                                            std::move(calls)))
      messages.push_back(std::move(*message));
  }
  if (reader.error() == std::errc::file_too_large) return fail(session_too_large(history));
  return messages;
}

Result<std::vector<Path>> GrokSessions::roots() const { return session_dirs(); }

Result<bool> GrokSessions::remove(Files&, const Path& root, const Path& source,
                                  const std::string& session_id) const {
  if (!lies_within(source, root))
    return fail_message("Grok Build session source is outside the session root: {}", source);
  if (source.filename() != "summary.json")
    return fail_message("Unexpected Grok Build session source: {}", source);
  const GrokSummary summary = TRY(read_summary(source));
  if (summary.id != session_id)
    return fail_told(Told::SessionChanged, {path_text(source)},
                     "Grok Build session ID mismatch: expected {}, found {}", session_id, summary.id);
  const Path folder = source.parent_path();
  if (folder.empty()) return fail_message("Invalid Grok Build session path: {}", source);
  if (!lies_within(folder, root) || normalize_path_for_compare(folder) == normalize_path_for_compare(root))
    return fail_message("Refusing to delete Grok Build session directory outside its root: {}", folder);
  if (folder.filename() != session_id)
    return fail_told(Told::SessionChanged, {path_text(source)},
                     "Grok Build session directory does not match session ID: {}", folder);
  std::error_code error;
  reach_write_step(WriteStep::Unlink, folder);
  std::filesystem::remove_all(folder, error);
  if (error)
    return fail_message("Failed to delete Grok Build session directory {}: {}", folder, error.message());
  return true;
}

}  // namespace quilvane
