#include "tools/gemini/sessions.h"

#include "base/text.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "tools/gemini/chat_file.h"
#include "tools/session_common.h"

namespace quilvane {
namespace {

Path tmp_dir() { return get_gemini_dir() / "tmp"; }

/// The chat in its document form, or nothing when the file cannot be read or is not a chat.
std::optional<Json> read_chat(const Path& path) {
  const auto text = read_session_file(path);
  if (!text) return std::nullopt;
  auto chat = parse_gemini_chat(path, *text);
  if (!chat || !chat->document.is_object()) return std::nullopt;
  return std::move(chat->document);
}

/// The text of a message's `content`: the string, or its parts' texts joined by line feeds.
std::string content_text(JsonView content) {
  if (const auto text = content.string()) return std::string(*text);
  std::string joined;
  bool first = true;
  for (const Json& part : content.items()) {
    const auto text = JsonView(part)["text"].string();
    if (!text) continue;
    if (!first) joined += '\n';
    joined += *text;
    first = false;
  }
  return joined;
}

/// The document form's title: the first user message's text when it is a string that is not blank.
std::optional<std::string> first_user_string(JsonView chat) {
  for (const Json& item : chat["messages"].items()) {
    const JsonView message(item);
    if (!message.is_object() || message["type"] != "user") continue;
    if (const auto text = message["content"].string(); text && !is_blank(*text)) return std::string(*text);
    return std::nullopt;
  }
  return std::nullopt;
}

/// The JSON Lines form's title, as Gemini CLI names its own chats: the first user message that the person
/// typed, passing over the context the tool sends first, commands and tool results.
std::optional<std::string> first_typed_text(JsonView chat) {
  for (const Json& item : chat["messages"].items()) {
    const JsonView message(item);
    if (!message.is_object() || message["type"] != "user") continue;
    const std::string text = content_text(message["content"]);
    const std::string_view trimmed = trim(text);
    if (trimmed.empty() || trimmed.starts_with('/') || trimmed.starts_with('?') ||
        trimmed.starts_with("<session_context>") || trimmed.starts_with("<hook_context>"))
      continue;
    return text;
  }
  return std::nullopt;
}

std::optional<SessionMeta> parse_chat(const Path& path) {
  const auto value = read_chat(path);
  if (!value) return std::nullopt;
  const JsonView chat(*value);
  const auto id = chat["sessionId"].string();
  if (!id) return std::nullopt;
  SessionMeta meta;
  meta.provider_id = "gemini";
  meta.session_id = std::string(*id);
  meta.created_at = parse_timestamp_ms(chat["startTime"]);
  meta.last_active_at = parse_timestamp_ms(chat["lastUpdated"]);
  if (!meta.last_active_at) meta.last_active_at = meta.created_at;
  const std::optional<std::string> title =
      is_gemini_chat_lines(path) ? first_typed_text(chat) : first_user_string(chat);
  if (title) {
    meta.title = truncate_text(*title, 160);
    meta.summary = meta.title;
  }
  meta.source_path = path_text(path);
  meta.resume_command = "gemini --resume " + shell_quote_session_id(meta.session_id);
  return meta;
}

}  // namespace

std::vector<SessionMeta> GeminiSessions::scan() const {
  std::vector<SessionMeta> sessions;
  std::error_code error;
  std::filesystem::directory_iterator projects(tmp_dir(), error);
  if (error) return sessions;
  for (const auto& project : projects) {
    const Path chats = project.path() / "chats";
    std::error_code kind_error;
    if (!std::filesystem::is_directory(chats, kind_error)) continue;
    std::filesystem::directory_iterator files(chats, kind_error);
    if (kind_error) continue;
    const auto root = read_session_file(project.path() / ".project_root");
    for (const auto& file : files) {
      const Path extension = file.path().extension();
      if (extension != ".json" && extension != ".jsonl") continue;
      if (auto meta = parse_chat(file.path())) {
        if (root) meta->project_dir = *root;
        sessions.push_back(std::move(*meta));
      }
    }
  }
  return sessions;
}

Result<std::vector<SessionMessage>> GeminiSessions::load_messages(const std::string& source) const {
  const auto text = read_session_file(source);
  if (!text && text.error().kind() == AppError::Kind::Message) return fail(text.error());
  if (!text) return fail_message("Failed to read session: {}", text.error());
  const auto parsed = parse_gemini_chat(source, *text);
  if (!parsed) return fail_message("Failed to parse session JSON: {}", parsed.error());
  const JsonView chat(parsed->document);
  if (!chat["messages"].is_array()) return fail_message("No messages array found");
  std::vector<SessionMessage> messages;
  for (const Json& item : chat["messages"].items()) {
    const JsonView message(item);
    if (!message.is_object() || !message["type"].is_string()) continue;
    const std::string_view type = message["type"].text();
    if (type != "user" && type != "gemini") continue;
    std::string content = content_text(message["content"]);
    std::vector<std::string> calls;
    for (const Json& call : message["toolCalls"].items()) {
      if (const auto name = JsonView(call)["name"].string()) calls.emplace_back(*name);
    }
    if (auto kept = message_unless_blank(type == "user" ? "user" : "assistant", std::move(content),
                                         parse_timestamp_ms(message["timestamp"]), std::move(calls)))
      messages.push_back(std::move(*kept));
  }
  return messages;
}

Result<std::vector<Path>> GeminiSessions::roots() const { return std::vector<Path>{tmp_dir()}; }

Result<bool> GeminiSessions::remove(Files&, const Path&, const Path& source,
                                    const std::string& session_id) const {
  const auto meta = parse_chat(source);
  if (!meta) return fail_message("Failed to parse Gemini session metadata: {}", source);
  if (meta->session_id != session_id)
    return fail_told(Told::SessionChanged, {path_text(source)},
                     "Gemini session ID mismatch: expected {}, found {}", session_id, meta->session_id);
  std::error_code error;
  reach_write_step(WriteStep::Unlink, source);
  if (!std::filesystem::remove(source, error) || error)
    return fail_told(error ? Told::Io : Told::SessionNotFound, {path_text(source)},
                     "Failed to delete Gemini session file {}: {}", source,
                     error ? error.message() : "not found");
  return true;
}

}  // namespace quilvane
