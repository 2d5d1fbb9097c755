#include "tools/openclaw/sessions.h"

#include <map>
#include <set>

#include "base/text.h"
#include "net/content_encoding.h"
#include "platform/files.h"
#include "platform/write_plan.h"
#include "settings/tool_paths.h"
#include "tools/session_common.h"

namespace quilvane {
namespace {

Path agents_dir() { return get_openclaw_dir() / "agents"; }

/// Where OpenClaw keeps an agent's sessions and transcripts since it moved them out of `sessions/`.
Path agent_database(const Path& agent) { return agent / "agent" / "openclaw-agent.sqlite"; }

constexpr std::string_view kReference = "sqlite:";

struct Reference {
  Path database;
  std::string session_id;
};

/// "sqlite:" + database + "#" + session id, split at the last "#".
std::optional<Reference> parse_reference(std::string_view source) {
  if (!source.starts_with(kReference)) return std::nullopt;
  const std::string_view rest = source.substr(kReference.size());
  const std::size_t hash = rest.rfind('#');
  if (hash == std::string_view::npos || hash == 0 || hash + 1 == rest.size()) return std::nullopt;
  return Reference{Path(std::string(rest.substr(0, hash))), std::string(rest.substr(hash + 1))};
}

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

/// A transcript line's message, as the browser shows it; OpenClaw's tool results are "tool".
std::optional<SessionMessage> message_of(JsonView line) {
  if (line["type"] != "message" || !line["message"].exists()) return std::nullopt;
  std::string role = role_or_unknown(line["message"]["role"]);
  if (role == "toolResult") role = "tool";
  std::vector<std::string> calls;
  std::string text = message_content_to_text(line["message"]["content"], &calls);
  return message_unless_blank(std::move(role), std::move(text), parse_timestamp_ms(line["timestamp"]),
                              std::move(calls));
}

/// A session's record from the first and the last lines of its transcript, whether they came from a JSON
/// Lines file or from the rows of OpenClaw's database. `fallback_id` names it when no "session" line does.
std::optional<SessionMeta> meta_from_lines(const std::vector<std::string>& head,
                                           const std::vector<std::string>& tail,
                                           std::optional<std::string> fallback_id, const DisplayNames& names,
                                           std::string source) {
  std::optional<std::string> id, cwd, first_user, first;
  std::optional<std::int64_t> created;
  for (const std::string& text : head) {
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
  for (auto it = tail.rbegin(); it != tail.rend() && !last_active; ++it) {
    const auto value = parse_json(*it);
    if (value && value->is_object()) last_active = parse_timestamp_ms(JsonView(*value)["timestamp"]);
  }
  if (!id) id = std::move(fallback_id);
  if (!id) return std::nullopt;
  const auto name = names.find(*id);
  SessionMeta meta = log_session_meta(
      "openclaw", *id,
      {.cwd = std::move(cwd),
       .created = created,
       .last_active = last_active,
       .own_title = name != names.end() ? std::optional<std::string>(name->second) : std::nullopt,
       .first_user = std::move(first_user),
       .summary = std::move(first)});
  meta.source_path = std::move(source);
  return meta;
}

std::optional<SessionMeta> parse_session(const Path& path, const DisplayNames& names) {
  const auto lines = read_head_and_tail_lines(path, 10, 30);
  if (!lines) return std::nullopt;
  return meta_from_lines(lines->head, lines->tail, utf8_stem(path), names, path_text(path));
}

// ---- The agent database. OpenClaw writes it while it runs (WAL), so it is only ever read here.

/// The largest transcript event OpenClaw stores, compressed or not.
constexpr std::size_t kEventLimit = 4u << 20;

constexpr std::string_view kEventColumns = "event_json, hex(event_zstd), event_utf8_bytes";

/// The bytes of SQLite's `hex()`; nothing for text that is not pairs of hexadecimal digits.
std::optional<std::string> decode_hex(std::string_view hex) {
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t at = 0; at < hex.size(); at += 2) {
    const int high = digit(hex[at]), low = digit(hex[at + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

/// One transcript event as its JSON line: stored as text, or compressed with zstd beside its length. An
/// event that cannot be read is nothing, and is passed over as a line that does not parse would be.
std::optional<std::string> event_line(const sql::Statement& row) {
  if (auto text = row.text(0)) return std::move(*text);
  // The blob comes as hexadecimal text, which no replacement of invalid bytes can touch.
  const auto hex = row.text(1);
  const auto length = row.integer(2);
  if (!hex || !length || *length < 1 || static_cast<std::uint64_t>(*length) > kEventLimit ||
      hex->size() > 2 * kEventLimit)
    return std::nullopt;
  const auto compressed = decode_hex(*hex);
  if (!compressed) return std::nullopt;
  auto decoded = net::decode_content_encoding("zstd", *compressed, static_cast<std::size_t>(*length));
  if (!decoded || !*decoded || (*decoded)->size() != static_cast<std::size_t>(*length)) return std::nullopt;
  if (!is_valid_utf8(**decoded)) return to_valid_utf8(**decoded);
  return std::move(**decoded);
}

/// The lines of the rows `statement` gives, in its order; the rows end at the first failure.
std::vector<std::string> event_lines(sql::Statement& statement) {
  std::vector<std::string> lines;
  while (statement.step().value_or(false))
    if (auto line = event_line(statement)) lines.push_back(std::move(*line));
  return lines;
}

std::string reference_of(const Path& database, std::string_view session_id) {
  return fmt::format("{}{}#{}", kReference, path_text(database), session_id);
}

/// The sessions of one agent's database, each with its name as OpenClaw shows it: the window's own, else
/// the one its key carries while the window is the key's current one.
std::vector<SessionMeta> database_sessions(const Path& path) {
  std::vector<SessionMeta> sessions;
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return sessions;
  auto database = open_tool_database(path);
  if (!database) return sessions;
  auto windows = [&] {
    auto named = database->prepare(
        "SELECT w.session_id, COALESCE(NULLIF(w.display_name, ''), CASE WHEN n.current_session_id = "
        "w.session_id THEN NULLIF(n.display_name, '') END) FROM session_windows w LEFT JOIN session_nodes n "
        "ON n.session_key = w.session_key WHERE EXISTS (SELECT 1 FROM transcript_events e WHERE "
        "e.session_id = w.session_id) ORDER BY w.rowid");
    if (named) return named;
    // A schema without the names still has its transcripts.
    return database->prepare(
        "SELECT session_id, NULL FROM transcript_events GROUP BY session_id ORDER BY MIN(rowid)");
  }();
  if (!windows) return sessions;
  std::vector<std::pair<std::string, std::optional<std::string>>> found;
  while (windows->step().value_or(false)) {
    auto id = windows->text(0);
    if (!id) continue;
    found.emplace_back(std::move(*id), windows->optional_text(1).value_or(std::nullopt));
  }
  for (auto& [id, name] : found) {
    auto head = database->prepare(fmt::format(
        "SELECT {} FROM transcript_events WHERE session_id = ?1 ORDER BY seq ASC LIMIT 10", kEventColumns));
    if (!head) continue;
    head->bind(1, id);
    const std::vector<std::string> first = event_lines(*head);
    auto tail = database->prepare(fmt::format(
        "SELECT {} FROM transcript_events WHERE session_id = ?1 ORDER BY seq DESC LIMIT 30", kEventColumns));
    if (!tail) continue;
    tail->bind(1, id);
    // From the last event back to the first that tells its time: a long transcript is not decoded whole.
    std::vector<std::string> last;
    while (tail->step().value_or(false)) {
      auto line = event_line(*tail);
      if (!line) continue;
      const auto value = parse_json(*line);
      if (!value || !value->is_object() || !parse_timestamp_ms(JsonView(*value)["timestamp"])) continue;
      last.push_back(std::move(*line));
      break;
    }
    DisplayNames names;
    if (name) names[id] = *name;
    // The window names the session; a header line that says otherwise does not move it.
    if (auto meta = meta_from_lines(first, last, id, names, reference_of(path, id))) {
      meta->session_id = id;
      sessions.push_back(std::move(*meta));
    }
  }
  return sessions;
}

Result<std::vector<SessionMessage>> database_messages(const Reference& reference) {
  // Resolved first: a link or ".." does not lead out of the agents' folder.
  std::error_code named_error, agents_error;
  const Path named = std::filesystem::canonical(reference.database, named_error);
  const Path agents = std::filesystem::canonical(agents_dir(), agents_error);
  if (named_error || agents_error || !lies_within(named, agents) ||
      named.filename() != "openclaw-agent.sqlite")
    return fail_message("SQLite path does not match an OpenClaw agent database: {}", reference.database);
  auto database = open_tool_database(named);
  if (!database) return fail_message("Failed to open OpenClaw database: {}", database.error());
  auto rows = database->prepare(fmt::format(
      "SELECT {}, created_at FROM transcript_events WHERE session_id = ?1 ORDER BY seq ASC", kEventColumns));
  if (!rows) return fail_message("Failed to prepare messages query: {}", rows.error());
  rows->bind(1, reference.session_id);
  std::vector<SessionMessage> messages;
  for (;;) {
    const auto row = rows->step();
    if (!row) return fail_message("Failed to query messages: {}", row.error());
    if (!*row) break;
    const auto line = event_line(*rows);
    if (!line) continue;
    const auto value = parse_json(*line);
    if (!value || !value->is_object()) continue;
    if (auto message = message_of(JsonView(*value))) messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace

std::vector<SessionMeta> OpenClawSessions::scan() const {
  std::vector<SessionMeta> sessions;
  std::error_code error;
  std::filesystem::directory_iterator agents(agents_dir(), error);
  if (error) return sessions;
  for (const auto& agent : agents) {
    std::error_code kind_error;
    if (!agent.is_directory(kind_error)) continue;
    std::vector<SessionMeta> stored = database_sessions(agent_database(agent.path()));
    std::set<std::string, std::less<>> known;
    for (SessionMeta& meta : stored) {
      known.insert(meta.session_id);
      sessions.push_back(std::move(meta));
    }
    // The JSON Lines files of older versions, unless the database holds their session now: OpenClaw's
    // repair keeps the originals beside what it imported.
    const Path folder = agent.path() / "sessions";
    if (!std::filesystem::is_directory(folder, kind_error)) continue;
    std::filesystem::directory_iterator files(folder, kind_error);
    if (kind_error) continue;
    const DisplayNames names = display_names(folder / "sessions.json");
    for (const auto& file : files) {
      if (file.path().extension() != ".jsonl") continue;
      auto meta = parse_session(file.path(), names);
      if (meta && !known.contains(meta->session_id)) sessions.push_back(std::move(*meta));
    }
  }
  return sessions;
}

Result<std::vector<SessionMessage>> OpenClawSessions::load_messages(const std::string& source) const {
  if (source.starts_with(kReference)) {
    const auto reference = parse_reference(source);
    if (!reference) return fail_message("Invalid SQLite source reference: {}", source);
    return database_messages(*reference);
  }
  return read_jsonl_messages(source, message_of);
}

Result<std::vector<Path>> OpenClawSessions::roots() const { return std::vector<Path>{agents_dir()}; }

Result<bool> OpenClawSessions::remove(Files& files, const Path&, const Path& source,
                                      const std::string& session_id) const {
  const auto meta = parse_session(source, {});
  if (!meta) return fail_message("Failed to parse OpenClaw session metadata: {}", source);
  if (meta->session_id != session_id)
    return fail_told(Told::SessionChanged, {path_text(source)},
                     "OpenClaw session ID mismatch: expected {}, found {}", session_id, meta->session_id);
  // The index is OpenClaw's, which it rewrites while it runs: read and written through the command's plan,
  // so that the entry removed here is laid over what OpenClaw added to it since.
  const Path index = source.parent_path() / "sessions.json";
  std::error_code error;
  if (std::filesystem::exists(index, error)) {
    const auto text = files.read_file(index, kSessionSizeLimit);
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
    if (auto wrote = files.write_file_atomically(index, written); !wrote)
      return fail_message("Failed to update OpenClaw sessions index {}: {}", index, wrote.error());
  }
  reach_write_step(WriteStep::Unlink, source);
  if (!std::filesystem::remove(source, error) || error)
    return fail_told(error ? Told::Io : Told::SessionNotFound, {path_text(source)},
                     "Failed to delete OpenClaw session file {}: {}", source,
                     error ? error.message() : "not found");
  return true;
}

Result<bool> OpenClawSessions::remove_from_database(const std::string&, const std::string&) const {
  // OpenClaw keeps indexes, archives and its own locks around these rows while it runs; a delete from
  // outside could leave them disagreeing, so the session is deleted in OpenClaw.
  return fail_told(
      Told::SessionInToolDatabase, {app_id(AppType::OpenClaw)},
      "OpenClaw keeps this session in its own database, which it may be writing: delete it in OpenClaw");
}

}  // namespace quilvane
