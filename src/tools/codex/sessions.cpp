/*
 * Lists, reads and deletes Codex sessions kept as JSONL files in the live and archived folders of
 * the Codex config directory. A scan first gathers the thread titles from the session index and
 * the state databases, then turns each file into a session entry from its first and last lines,
 * without loading the messages. Messages are read separately, when a single session is asked for.
 * Deletion parses the file again and goes ahead only if it still holds the expected session id.
 * Trouble with the titles is logged or passed over and does not stop a scan.
 */
#include "tools/codex/sessions.h"

#include <cctype>

#include "base/log.h"
#include "base/text.h"
#include "live/codex/codex_live_files.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "tools/session_common.h"

namespace quilvane {
namespace {

std::vector<Path> session_dirs() {
  const Path codex = get_codex_config_dir();
  return {codex / "sessions", codex / "archived_sessions"};
}

// The map is filled in order and later entries overwrite earlier ones: a later index line beats an
// earlier one for the same id, and a database title beats the index.
CodexSessions::ThreadTitles thread_titles() {
  CodexSessions::ThreadTitles titles;
  const Path codex = get_codex_config_dir();
  const Path index = codex / "session_index.jsonl";
  std::error_code error;
  if (std::filesystem::exists(index, error)) {
    LineReader reader(index);
    if (!reader.is_open())
      log::warn("Failed to open Codex session index {}: {}", index, reader.open_error().message());
    std::optional<std::string> line;
    while (reader.next(line)) {
      if (!line) continue;
      const auto value = parse_json(trim(*line));
      if (!value) continue;
      const JsonView entry(*value);
      if (!entry["id"].is_string() || !entry["thread_name"].is_string()) continue;
      const std::string_view id = trim(entry["id"].text()), name = trim(entry["thread_name"].text());
      if (!id.empty() && !name.empty()) titles[std::string(id)] = std::string(name);
    }
  }
  // The sessions list is no command's write: it reads the config under no plan.
  Files no_plan;
  // A config that cannot be read counts as empty text, so the search for databases still goes
  // ahead.
  const std::string config = read_codex_config_text(no_plan).value_or("");
  for (const Path& candidate : get_codex_state_db_path(codex, config)) {
    if (!std::filesystem::exists(candidate, error)) continue;
    auto database = open_tool_database(candidate);
    if (!database) {
      log::warn("Failed to open Codex state database {}: {}", candidate, database.error());
      continue;
    }
    // A title that merely repeats the first user message is left out, so the map holds just titles
    // that say something of their own. A row without a first message keeps its title.
    auto query = database->prepare(
        "SELECT id, title FROM threads WHERE title <> '' AND (first_user_message IS NULL OR TRIM(title) <> "
        "TRIM(first_user_message))");
    if (!query) {
      log::warn("Failed to prepare Codex thread title query for {}: {}", candidate, query.error());
      continue;
    }
    for (;;) {
      const auto row = query->step();
      if (!row) log::warn("Failed to query Codex thread titles from {}: {}", candidate, row.error());
      // A failed step and the end of the rows both end the loop; the titles read until then are
      // kept.
      if (!row || !*row) break;
      const auto id = query->text(0);
      const auto title = query->text(1);
      if (!id || !title) continue;
      const std::string_view trimmed_id = trim(*id), trimmed_title = trim(*title);
      if (!trimmed_id.empty() && !trimmed_title.empty())
        titles[std::string(trimmed_id)] = std::string(trimmed_title);
    }
  }
  return titles;
}

// Instructions and environment notes are also stored as user messages. Returning nothing for them
// lets `parse_file` go on to the next user message. Text that starts with IDE context gives only
// the request inside it, or nothing if there is none.
std::optional<std::string> first_user_text(JsonView payload) {
  const std::string content = message_content_to_text(payload["content"]);
  const std::string_view text = trim(content);
  if (text.empty() || text.starts_with("# AGENTS.md") || text.starts_with("<environment_context>"))
    return std::nullopt;
  if (text.starts_with("# Context from my IDE setup:")) return CodexSessions::ide_request(text);
  return std::string(text);
}

/// The first text shaped 8-4-4-4-12 hexadecimal digits.
std::optional<std::string> find_uuid(std::string_view text) {
  static constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  // Adding to `start` rather than subtracting from the size keeps a text shorter than the shape
  // from wrapping around; the loop then does not run.
  for (size_t start = 0; start + shape.size() <= text.size(); ++start) {
    bool match = true;
    for (size_t i = 0; i < shape.size() && match; ++i) {
      const char c = text[start + i];
      match = shape[i] == '-' ? c == '-' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    }
    if (match) return std::string(text.substr(start, shape.size()));
  }
  return std::nullopt;
}

}  // namespace

// Finds what the user asked for below or beside a "My request for Codex" heading. `## My request
// for Codex: fix it` gives `fix it`; with nothing after the colon, the lines below the heading are
// taken.
std::optional<std::string> CodexSessions::ide_request(std::string_view text) {
  std::string normalized;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a carriage return right before a line feed is dropped; a lone one stays in the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    normalized += text[i];
  }
  // These views point into `normalized`, which must stay unchanged as long as they are used.
  std::vector<std::string_view> lines;
  std::string_view rest = normalized;
  for (;;) {
    const size_t end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto following = [&](size_t index) {
    std::string joined;
    for (size_t i = index + 1; i < lines.size(); ++i) {
      if (i > index + 1) joined += '\n';
      joined += lines[i];
    }
    return std::string(trim(joined));
  };
  // The last heading decides: read from the end, so that many headings are not each joined to the end.
  for (size_t i = lines.size(); i-- > 0;) {
    const std::string_view line = trim(lines[i]);
    if (!line.starts_with('#')) continue;
    const std::string_view heading = trim(trim_start(line, "#"));
    std::string lower;
    // The phrase compared with is 20 characters long. A match therefore proves that the heading
    // has at least 20, which `heading.substr(20)` below needs in order not to throw.
    for (const char c : heading.substr(0, 20)) lower += ascii_lower(c);
    if (lower != "my request for codex") continue;
    const std::string_view after = trim_start(heading.substr(20));
    std::string found;
    if (after.empty()) {
      found = following(i);
    } else if (after.starts_with('-') || after.starts_with(':') || after.starts_with("\u2014") ||
               after.starts_with("\uFF1A")) {
      // The hyphen and the colon are one byte each, while the em dash and the full-width colon
      // take three in UTF-8.
      const size_t skip = after.starts_with('-') || after.starts_with(':') ? 1 : 3;
      found = std::string(trim(after.substr(skip)));
      if (found.empty()) found = following(i);
    } else {
      // Other text straight after the phrase makes it a different heading, so the search goes on
      // upwards.
      continue;
    }
    // A matching heading with nothing after it ends the search with no result; headings further up
    // are not tried.
    return found.empty() ? std::nullopt : std::optional<std::string>(found);
  }
  return std::nullopt;
}

// Builds an entry from the two ends of the file, so that a long session costs little to list. No
// result means the file cannot be read, belongs to a subagent or has no id to be found.
std::optional<SessionMeta> CodexSessions::parse_file(const Path& path, const ThreadTitles& titles) {
  const auto lines = read_head_and_tail_lines(path, 10, 30);
  if (!lines) return std::nullopt;
  std::optional<std::string> id, cwd, first_user;
  std::optional<std::int64_t> created;
  for (const std::string& text : lines->head) {
    const auto value = parse_json(text);
    if (!value || !value->is_object()) continue;
    const JsonView line(*value);
    // The first line with a readable timestamp sets the creation time; the session line's own
    // payload is asked only if its line gave none.
    if (!created) created = parse_timestamp_ms(line["timestamp"]);
    const JsonView payload = line["payload"];
    if (line["type"] == "session_meta" && payload.is_object()) {
      // A subagent's session is left out of the list, and `remove` refuses it for the same reason,
      // since it gets no entry here.
      if (payload["source"].is_object() && payload["source"]["subagent"].exists()) return std::nullopt;
      if (!id) id = owned(payload["id"].string());
      if (!cwd) cwd = owned(payload["cwd"].string());
      if (!created) created = parse_timestamp_ms(payload["timestamp"]);
    }
    if (!first_user && line["type"] == "response_item" && payload["type"] == "message" &&
        payload["role"] == "user")
      first_user = first_user_text(payload);
    if (id && cwd && created && first_user) break;
  }
  std::optional<std::int64_t> last_active;
  std::optional<std::string> last_text;
  // Walking backwards makes the first hit the latest. The time may come from any kind of line, the
  // text only from a message that is not blank, whatever its role.
  for (auto it = lines->tail.rbegin(); it != lines->tail.rend(); ++it) {
    const auto value = parse_json(*it);
    if (!value || !value->is_object()) continue;
    const JsonView line(*value);
    if (!last_active) last_active = parse_timestamp_ms(line["timestamp"]);
    if (!last_text && line["type"] == "response_item" && line["payload"]["type"] == "message") {
      std::string text = message_content_to_text(line["payload"]["content"]);
      if (!is_blank(text)) last_text = std::move(text);
    }
    if (last_active && last_text) break;
  }
  // If the head gave no id, the first UUID in the file name stands in for it.
  if (!id) {
    if (const auto stem = utf8_stem(path)) id = find_uuid(*stem);
  }
  if (!id) return std::nullopt;
  const auto title = titles.find(*id);
  SessionMeta meta = log_session_meta(
      "codex", *id,
      {.cwd = std::move(cwd),
       .created = created,
       .last_active = last_active,
       .own_title = title != titles.end() ? std::optional<std::string>(title->second) : std::nullopt,
       .first_user = std::move(first_user),
       .summary = std::move(last_text)});
  meta.source_path = path_text(path);
  meta.resume_command = "codex resume " + shell_quote_session_id(*id);
  return meta;
}

// The titles are gathered once and shared by all files, so the index and the databases are not
// read again for each session.
std::vector<SessionMeta> CodexSessions::scan() const {
  const ThreadTitles titles = thread_titles();
  std::vector<Path> files;
  for (const Path& dir : session_dirs()) collect_jsonl_files(dir, files);
  std::vector<SessionMeta> sessions;
  for (const Path& file : files) {
    if (auto meta = parse_file(file, titles)) sessions.push_back(std::move(*meta));
  }
  return sessions;
}

// Three payload types become messages: messages proper, function calls and their outputs. A call
// has no text of its own, so it goes in as an assistant message with empty text and the function's
// name in its list of calls, `unknown` if it has none.
Result<std::vector<SessionMessage>> CodexSessions::load_messages(const std::string& source) const {
  return read_jsonl_messages(source, [](JsonView line) -> std::optional<SessionMessage> {
    const JsonView payload = line["payload"];
    if (line["type"] != "response_item" || !payload.is_object() || !payload["type"].exists())
      return std::nullopt;
    const auto ts = parse_timestamp_ms(line["timestamp"]);
    const std::string_view type = payload["type"].text();
    if (type == "message") {
      std::vector<std::string> calls;
      std::string text = message_content_to_text(payload["content"], &calls);
      return message_unless_blank(role_or_unknown(payload["role"]), std::move(text), ts, std::move(calls));
    }
    if (type == "function_call")
      return message_unless_blank("assistant", "", ts,
                                  {std::string(payload["name"].string().value_or("unknown"))});
    if (type == "function_call_output")
      return message_unless_blank("tool", std::string(payload["output"].text()), ts);
    return std::nullopt;
  });
}

Result<std::vector<Path>> CodexSessions::roots() const { return session_dirs(); }

Result<bool> CodexSessions::remove(Files&, const Path&, const Path& source,
                                   const std::string& session_id) const {
  // The id is read afresh, because the file may have changed since it was listed. The title plays
  // no part in the comparison, so an empty map will do.
  const auto meta = parse_file(source, {});
  if (!meta) return fail_message("Failed to parse Codex session metadata: {}", source);
  if (meta->session_id != session_id)
    return fail_told(Told::SessionChanged, {path_text(source)},
                     "Codex session ID mismatch: expected {}, found {}", session_id, meta->session_id);
  std::error_code error;
  reach_write_step(WriteStep::Unlink, source);
  // `remove` returns false without an error when the file does not exist. The two failures are
  // told apart by `error`: set means an I/O failure, clear means the session was not found.
  if (!std::filesystem::remove(source, error) || error)
    return fail_told(error ? Told::Io : Told::SessionNotFound, {path_text(source)},
                     "Failed to delete Codex session file {}: {}", source,
                     error ? error.message() : "not found");
  return true;
}

}  // namespace quilvane
