#include "tools/claude/sessions.h"

#include <sys/stat.h>

#include "base/text.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "tools/session_common.h"

namespace quilvane {
namespace {

Path projects_dir() { return get_claude_config_dir() / "projects"; }

/// A turn of the conversation. Claude Code logs other things beside them, some with a message of their own
/// (an `api-request-blob` line holds a whole request sent to the model): those are no turn.
bool is_conversation_entry(JsonView line) {
  const JsonView type = line["type"];
  return !type.exists() || type == "user" || type == "assistant";
}

bool is_user_entry(JsonView line) {
  return is_conversation_entry(line) && (line["type"] == "user" || line["message"]["role"] == "user");
}

}  // namespace

std::optional<SessionMeta> ClaudeSessions::parse_file(const Path& path) {
  const std::string name = path.filename().native();
  if (name.size() >= 6 && is_valid_utf8(name) && (name.starts_with("agent-") || name == "journal.jsonl"))
    return std::nullopt;
  const auto lines = read_head_and_tail_lines(path, 10, 30);
  if (!lines) return std::nullopt;

  std::optional<std::string> id, cwd, first_user;
  std::optional<std::int64_t> created;
  for (const std::string& text : lines->head) {
    const auto value = parse_json(text);
    if (!value || !value->is_object()) continue;
    const JsonView line(*value);
    if (!id) id = owned(line["sessionId"].string());
    if (!cwd) cwd = owned(line["cwd"].string());
    if (!created) created = parse_timestamp_ms(line["timestamp"]);
    if (!first_user && is_user_entry(line)) {
      const std::string content = message_content_to_text(line["message"]["content"]);
      const std::string_view trimmed = trim(content);
      if (!trimmed.empty() && trimmed.find("<local-command-caveat>") == std::string_view::npos &&
          !trimmed.starts_with("<command-name>"))
        first_user = std::string(trimmed);
    }
    if (id && cwd && created && first_user) break;
  }

  std::optional<std::int64_t> last_active;
  std::optional<std::string> custom_title, last_text;
  for (auto it = lines->tail.rbegin(); it != lines->tail.rend(); ++it) {
    const auto value = parse_json(*it);
    if (!value || !value->is_object()) continue;
    const JsonView line(*value);
    if (!last_active) last_active = parse_timestamp_ms(line["timestamp"]);
    if (!custom_title && line["type"] == "custom-title") {
      const std::string_view title = trim(line["customTitle"].text());
      if (!title.empty()) custom_title = std::string(title);
    }
    if (!last_text && !line["isMeta"].is_true() && is_conversation_entry(line)) {
      std::string text = message_content_to_text(line["message"]["content"]);
      if (!is_blank(text)) last_text = std::move(text);
    }
    if (last_active && custom_title && last_text) break;
  }

  if (!id) id = utf8_stem(path);
  if (!id) return std::nullopt;
  SessionMeta meta = log_session_meta("claude", *id,
                                      {.cwd = std::move(cwd),
                                       .created = created,
                                       .last_active = last_active,
                                       .own_title = std::move(custom_title),
                                       .first_user = std::move(first_user),
                                       .summary = std::move(last_text)});
  meta.source_path = path_text(path);
  meta.resume_command = "claude --resume " + shell_quote_session_id(*id);
  return meta;
}

std::vector<SessionMeta> ClaudeSessions::scan() const {
  std::vector<Path> files;
  collect_jsonl_files(projects_dir(), files);
  std::vector<SessionMeta> sessions;
  for (const Path& file : files) {
    if (auto meta = parse_file(file)) sessions.push_back(std::move(*meta));
  }
  return sessions;
}

Result<std::vector<SessionMessage>> ClaudeSessions::load_messages(const std::string& source) const {
  return read_jsonl_messages(source, [](JsonView line) -> std::optional<SessionMessage> {
    if (line["isMeta"].is_true() || !is_conversation_entry(line)) return std::nullopt;
    const JsonView message = line["message"];
    if (!message.exists()) return std::nullopt;
    std::string role = role_or_unknown(message["role"]);
    const JsonView content = message["content"];
    if (role == "user" && !content.items().empty()) {
      bool all_results = true;
      for (const Json& item : content.items()) all_results &= JsonView(item)["type"] == "tool_result";
      if (all_results) role = "tool";
    }
    std::vector<std::string> calls;
    std::string text = message_content_to_text(content, &calls);
    return message_unless_blank(std::move(role), std::move(text), parse_timestamp_ms(line["timestamp"]),
                                std::move(calls));
  });
}

Result<std::vector<Path>> ClaudeSessions::roots() const { return std::vector<Path>{projects_dir()}; }

Result<bool> ClaudeSessions::remove(Files&, const Path&, const Path& source,
                                    const std::string& session_id) const {
  // Only a regular log file is a Claude session; a folder or "..jsonl" would make its sidecar a folder
  // that is not the session's own.
  struct stat status{};
  const std::string stem = source.stem().native();
  if (lstat(source.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || source.extension() != ".jsonl" ||
      stem.empty() || stem == "." || stem == "..")
    return fail_message("Not a Claude session file: {}", source);
  const auto meta = parse_file(source);
  if (!meta) return fail_message("Failed to parse Claude session metadata: {}", source);
  if (meta->session_id != session_id)
    return fail_told(Told::SessionChanged, {path_text(source)},
                     "Claude session ID mismatch: expected {}, found {}", session_id, meta->session_id);
  const Path sidecar = source.parent_path() / stem;
  std::error_code error;
  const auto kind = std::filesystem::symlink_status(sidecar, error);
  if (!error && kind.type() == std::filesystem::file_type::directory) {
    reach_write_step(WriteStep::Unlink, sidecar);
    std::filesystem::remove_all(sidecar, error);
  } else if (!error && kind.type() != std::filesystem::file_type::not_found) {
    reach_write_step(WriteStep::Unlink, sidecar);
    std::filesystem::remove(sidecar, error);
  } else if (error == std::errc::no_such_file_or_directory) {
    error.clear();
  }
  if (error) return fail_message("Failed to delete Claude session sidecar {}: {}", sidecar, error.message());
  reach_write_step(WriteStep::Unlink, source);
  if (!std::filesystem::remove(source, error) || error)
    return fail_told(error ? Told::Io : Told::SessionNotFound, {path_text(source)},
                     "Failed to delete Claude session file {}: {}", source,
                     error ? error.message() : "not found");
  return true;
}

}  // namespace quilvane
