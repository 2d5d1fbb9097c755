#include "tools/openclaw/sessions.h"

#include <map>

#include "base/text.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "tools/session_common.h"

namespace quilvane {
namespace {

Path agents_dir() { return get_openclaw_dir() / "agents"; }

using DisplayNames = std::map<std::string, std::string, std::less<>>;

DisplayNames display_names(const Path& index) {
  DisplayNames names;
  const auto value = read_session_json(index);
  if (!value || !value->is_object()) return names;
  for (const JsonMember& member : JsonView(*value).members()) {
    const JsonView entry(member.value());
    const auto id = entry["sessionId"].string();
    const auto name = entry["displayName"].string();
    if (id && name && !name->empty()) names[std::string(*id)] = std::string(*name);
  }
  return names;
}

std::string message_text(JsonView message) {
  std::string text = message_content_to_text(message["content"]);
  if (const size_t marker = text.find("\n[message_id:"); marker != std::string::npos) text.resize(marker);
  return std::string(trim(text));
}

std::optional<SessionMeta> parse_session(const Path& path, const DisplayNames& names) {
  const auto lines = read_head_and_tail_lines(path, 10, 30);
  if (!lines) return std::nullopt;
  std::optional<std::string> id, cwd, first_user, first;
  std::optional<std::int64_t> created;
  for (const std::string& text : lines->head) {
    const auto value = parse_json(text);
    if (!value || !value->is_object()) continue;
    const JsonView line(*value);
    if (!created) created = parse_timestamp_ms(line["timestamp"]);
    if (line["type"] == "session") {
      if (!id) id = owned(line["id"].string());
      if (!cwd) cwd = owned(line["cwd"].string());
      continue;
    }
    if (line["type"] == "message" && line["message"].exists()) {
      const std::string message = message_text(line["message"]);
      if (!message.empty()) {
        if (!first_user && line["message"]["role"] == "user") first_user = message;
        if (!first) first = message;
      }
    }
    if (created && id && cwd && first && first_user) break;
  }
  std::optional<std::int64_t> last_active;
  for (auto it = lines->tail.rbegin(); it != lines->tail.rend() && !last_active; ++it) {
    const auto value = parse_json(*it);
    if (value && value->is_object()) last_active = parse_timestamp_ms(JsonView(*value)["timestamp"]);
  }
  if (!id) id = utf8_stem(path);
  if (!id) return std::nullopt;
  SessionMeta meta;
  meta.provider_id = "openclaw";
  meta.session_id = *id;
  if (const auto name = names.find(*id); name != names.end())
    meta.title = truncate_text(name->second, 80);
  else if (first_user)
    meta.title = truncate_text(*first_user, 80);
  else if (cwd)
    meta.title = last_path_segment(*cwd);
  if (first) meta.summary = truncate_text(*first, 160);
  meta.project_dir = cwd;
  meta.created_at = created;
  meta.last_active_at = last_active;
  meta.source_path = path_text(path);
  return meta;
}

}  // namespace

std::vector<SessionMeta> OpenClawSessions::scan() const {
  std::vector<SessionMeta> sessions;
  std::error_code error;
  std::filesystem::directory_iterator agents(agents_dir(), error);
  if (error) return sessions;
  for (const auto& agent : agents) {
    std::error_code kind_error;
    const Path folder = agent.path() / "sessions";
    if (!agent.is_directory(kind_error) || !std::filesystem::is_directory(folder, kind_error)) continue;
    std::filesystem::directory_iterator files(folder, kind_error);
    if (kind_error) continue;
    const DisplayNames names = display_names(folder / "sessions.json");
    for (const auto& file : files) {
      if (file.path().extension() != ".jsonl") continue;
      if (auto meta = parse_session(file.path(), names)) sessions.push_back(std::move(*meta));
    }
  }
  return sessions;
}

Result<std::vector<SessionMessage>> OpenClawSessions::load_messages(const std::string& source) const {
  return read_jsonl_messages(source, [](JsonView line) -> std::optional<SessionMessage> {
    if (line["type"] != "message" || !line["message"].exists()) return std::nullopt;
    std::string role = role_or_unknown(line["message"]["role"]);
    if (role == "toolResult") role = "tool";
    return message_unless_blank(std::move(role), message_content_to_text(line["message"]["content"]),
                                parse_timestamp_ms(line["timestamp"]));
  });
}

Result<std::vector<Path>> OpenClawSessions::roots() const { return std::vector<Path>{agents_dir()}; }

Result<bool> OpenClawSessions::remove(const Path&, const Path& source, const std::string& session_id) const {
  const auto meta = parse_session(source, {});
  if (!meta) return fail_message("Failed to parse OpenClaw session metadata: {}", source);
  if (meta->session_id != session_id)
    return fail_message("OpenClaw session ID mismatch: expected {}, found {}", session_id, meta->session_id);
  const Path index = source.parent_path() / "sessions.json";
  std::error_code error;
  if (std::filesystem::exists(index, error)) {
    const auto text = read_session_file(index);
    if (!text) return fail_message("Failed to read OpenClaw sessions index {}: {}", index, text.error());
    auto value = parse_json(*text);
    if (!value || !value->is_object())
      return fail_message("Failed to parse OpenClaw sessions index {}: {}", index,
                          value ? std::string("not an object") : fmt::format("{}", value.error()));
    JsonObject kept;
    const std::string source_text = path_text(source);
    for (const JsonMember& member : value->as_object()) {
      const JsonView entry(member.value());
      if (entry.is_object() && (entry["sessionId"] == session_id || entry["sessionFile"] == source_text))
        continue;
      kept[member.key()] = member.value();
    }
    const std::string written = write_json_pretty(sort_json_keys(Json(std::move(kept))));
    if (auto wrote = write_file_atomically(index, written); !wrote)
      return fail_message("Failed to update OpenClaw sessions index {}: {}", index, wrote.error());
  }
  if (!std::filesystem::remove(source, error) || error)
    return fail_message("Failed to delete OpenClaw session file {}: {}", source,
                        error ? error.message() : "not found");
  return true;
}

}  // namespace quilvane
