/*
 * Finds, lists, reads and deletes Pi's session files, which hold one JSON value per line with a
 * header first. The session root is resolved anew for each operation, from the environment, then
 * the settings, then the agent directory, and the outcome also fixes how deep the files lie. A
 * parsing pass collects the title, times and texts and links the entries into a tree, whose path
 * from the last entry to its root is the active branch. Loading messages walks the file a second
 * time and keeps that branch, so both passes must number entries alike. Loading and deleting first
 * check that the given path belongs to the current root.
 */
#include "tools/pi/sessions.h"

#include <map>

#include <sys/stat.h>

#include "base/log.h"
#include "base/text.h"
#include "live/pi/pi_config.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "tools/session_common.h"

namespace quilvane {
namespace {

// This is 128 MiB (128 × 1024 × 1024). It bounds the file, while the entry limit below bounds the
// tree built from many tiny lines.
constexpr std::uintmax_t kSizeLimit = 134217728;
constexpr std::size_t kEntryLimit = 500000;

// A configured directory holds its files directly, hence the flat layout. `~` and `~/x` are
// expanded to the home directory; `~bob/x` is not, so it counts as relative and is handed back as
// needing a project, because what it means depends on the working directory.
PiRootOutcome configured_root(const std::string& text, std::string_view source) {
  Path path(text);
  if (text == "~")
    path = get_home_dir();
  else if (text.starts_with("~/") || text.starts_with("~\\"))
    path = get_home_dir() / text.substr(2);
  if (!path.is_absolute()) return PiRequiresProjectContext{text};
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error)
    return PiUnavailable{fmt::format("Configured Pi session directory from {} is unavailable ({}): {}",
                                     source, path, error.message())};
  if (!std::filesystem::is_directory(status))
    return PiUnavailable{
        fmt::format("Configured Pi session directory from {} is not a directory: {}", source, path)};
  // The listing is opened only to learn whether it can be: a directory may be visible to `status`
  // and still refuse to be read.
  std::filesystem::directory_iterator listing(path, error);
  if (error)
    return PiUnavailable{fmt::format("Configured Pi session directory from {} is not readable ({}): {}",
                                     source, path, error.message())};
  return PiSessionRoot{path, PiLayout::Flat};
}

struct Link {
  std::string id;
  std::optional<std::string> parent;
};

// Gives an entry its place in the tree, or nothing when its `id` or `parentId` is unusable.
// `previous` matters for version 1 alone.
std::optional<Link> entry_link(JsonView entry, std::int64_t version, std::size_t number,
                               const std::optional<std::string>& previous) {
  // Version 1 entries are chained in file order: number 1 becomes `legacy-1` without a parent, and
  // number 2 becomes `legacy-2` under `legacy-1`. Both passes must therefore give the same
  // numbers.
  if (version == 1) return Link{fmt::format("legacy-{}", number), previous};
  const auto id = entry["id"].string();
  if (!entry.is_object() || !id || !is_valid_session_id(*id)) return std::nullopt;
  const JsonView parent = entry["parentId"];
  // No parent, or a `null` one, marks a root. A parent that is present but malformed drops the
  // entry instead, so damage is not taken for the start of a conversation.
  if (!parent.exists() || parent.is_null()) return Link{std::string(*id), std::nullopt};
  if (const auto text = parent.string(); text && is_valid_session_id(*text))
    return Link{std::string(*id), std::string(*text)};
  return std::nullopt;
}

// Folds Pi's roles into user, assistant, tool and system; an unknown role gives no message. The
// time is left empty, because it may stand on the entry around the message, which only the caller
// sees.
std::optional<SessionMessage> message_from_json(JsonView message) {
  const auto role = message["role"].string();
  if (!message.is_object() || !role) return std::nullopt;
  std::string out_role, text;
  std::vector<std::string> calls;
  if (*role == "user" || *role == "assistant") {
    out_role = std::string(*role);
    text = message_content_to_text(message["content"], &calls);
  } else if (*role == "toolResult") {
    out_role = "tool";
    text = message_content_to_text(message["content"], &calls);
  } else if (*role == "bashExecution") {
    out_role = "tool";
    text = fmt::format("$ {}\n{}", message["command"].text(), message["output"].text());
  } else if (*role == "branchSummary" || *role == "compactionSummary") {
    out_role = "system";
    text = std::string(message["summary"].text());
  } else {
    return std::nullopt;
  }
  return message_unless_blank(std::move(out_role), std::move(text), std::nullopt, std::move(calls));
}

Result<> check_size(const Path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  if (error) return fail_message("Failed to inspect Pi session: {}", error.message());
  if (size > kSizeLimit) return fail_message("Pi session exceeds the {}-byte safety limit", kSizeLimit);
  return {};
}

/// Reads the counted lines (parsed JSON) of a Pi file, header first, handing each entry with its number.
template <class OnHeader, class OnEntry>
Result<bool> walk_pi_file(const Path& path, OnHeader on_header, OnEntry on_entry) {
  // The size is checked before opening, and the reader gets the same limit, since the file can
  // grow while it is read.
  TRY(check_size(path));
  LineReader reader(path, kSizeLimit);
  if (reader.open_error() == std::errc::file_too_large)
    return fail_message("Pi session exceeds the {}-byte safety limit", kSizeLimit);
  if (!reader.is_open()) return fail_message("Failed to open Pi session: {}", reader.open_error().message());
  std::optional<std::string> line;
  bool header = false;
  std::size_t number = 0;
  while (reader.next(line)) {
    if (!line) return fail_message("Failed to read Pi session: {}", "stream did not contain valid UTF-8");
    if (is_blank(*line)) continue;
    const auto value = parse_json(*line);
    // A line that is not JSON, such as a half-written last one, is skipped without a number. A
    // header, a broken line and two entries thus give the entries numbers 1 and 2.
    if (!value) continue;
    if (!header) {
      TRY(on_header(JsonView(*value)));
      header = true;
      continue;
    }
    // The header has no number, so exactly 500000 entries pass and the next one fails the whole
    // walk rather than cutting the session short.
    if (++number > kEntryLimit)
      return fail_message("Pi session exceeds the {}-entry safety limit", kEntryLimit);
    on_entry(JsonView(*value), number);
  }
  if (reader.error() == std::errc::file_too_large)
    return fail_message("Pi session exceeds the {}-byte safety limit", kSizeLimit);
  if (reader.error()) return fail_message("Failed to read Pi session: {}", reader.error().message());
  // False means that no line parsed as JSON, which is not a failure here; parse_pi_session_file
  // turns it into one.
  return header;
}

Result<std::pair<Path, Path>> validate_source(const Path& root, const Path& source, PiLayout layout) {
  std::error_code error;
  const Path canonical_root = std::filesystem::canonical(root, error);
  if (error) return fail_message("Failed to resolve Pi session root {}: {}", root, error.message());
  // Links are resolved on both sides before comparing, so a link or a `..` inside the root that
  // leads out of it is refused below.
  const Path canonical = std::filesystem::canonical(source, error);
  if (error) return fail_message("Failed to resolve Pi session {}: {}", source, error.message());
  if (!lies_within(canonical, canonical_root))
    return fail_message("Pi session source is outside the session root: {}", source);
  const Path relative = canonical.lexically_relative(canonical_root);
  const auto depth = std::distance(relative.begin(), relative.end());
  // Flat expects `a.jsonl` straight under the root, one part; nested expects `folder/a.jsonl`, two
  // parts. Anything shallower or deeper is refused.
  if (depth != (layout == PiLayout::Flat ? 1 : 2))
    return fail_message("Pi session source does not match the active directory layout: {}", source);
  // `lstat` does not follow links, so a link that took the file's place after the path was
  // resolved shows up as no regular file.
  struct stat status{};
  if (lstat(canonical.c_str(), &status) != 0)
    return fail_message("Failed to inspect Pi session {}: {}", canonical, std::strerror(errno));
  if (!S_ISREG(status.st_mode) || canonical.extension() != ".jsonl" ||
      static_cast<std::uintmax_t>(status.st_size) > kSizeLimit)
    return fail_message("Invalid Pi session file: {}", canonical);
  return std::pair{canonical_root, canonical};
}

Result<PiSessionRoot> resolved_root() {
  const PiRootOutcome outcome = resolve_pi_session_root();
  if (std::holds_alternative<PiRequiresProjectContext>(outcome))
    return fail_message("Relative Pi sessionDir cannot be globally resolved");
  if (const auto* unavailable = std::get_if<PiUnavailable>(&outcome))
    return fail_message("{}", unavailable->reason);
  return std::get<PiSessionRoot>(outcome);
}

}  // namespace

// The first source that is set decides, with no fall back to the next when it is unusable: a bad
// directory in the environment is reported, not replaced by the default. An empty value counts as
// unset.
PiRootOutcome resolve_pi_session_root() {
  if (const char* env = std::getenv("PI_CODING_AGENT_SESSION_DIR"); env && *env)
    return configured_root(env, "environment");
  // Where the sessions are is read from the settings as they stand, under no plan: the session files are no
  // file a plan lays changes over.
  Files no_plan;
  const auto settings = read_pi_settings(no_plan);
  // Unreadable settings may name another directory, so this is reported rather than guessing the
  // default one.
  if (!settings) return PiUnavailable{fmt::format("{}", settings.error())};
  if (settings->session_dir && !settings->session_dir->empty())
    return configured_root(*settings->session_dir, "settings");
  const auto agent = get_pi_agent_dir();
  if (!agent) return PiUnavailable{fmt::format("{}", agent.error())};
  // The default directory is not checked for existence here, unlike a configured one.
  return PiSessionRoot{*agent / "sessions", PiLayout::Nested};
}

PiSessionDiscovery pi_session_discovery() {
  const PiRootOutcome outcome = resolve_pi_session_root();
  if (std::holds_alternative<PiSessionRoot>(outcome)) return {};
  if (const auto* relative = std::get_if<PiRequiresProjectContext>(&outcome)) {
    return {.status = PiDiscoveryStatus::RequiresProjectContext,
            .configured_path = relative->configured_path};
  }
  return {.status = PiDiscoveryStatus::Unavailable, .reason = std::get<PiUnavailable>(outcome).reason};
}

Result<PiSessionFile> parse_pi_session_file(const Path& path) {
  PiSessionFile file;
  // Maps an entry's ID to its parent's ID and its own number in the file.
  std::map<std::string, std::pair<std::optional<std::string>, std::size_t>> tree;
  std::optional<std::string> previous, leaf;
  const bool found = TRY(walk_pi_file(
      path,
      [&](JsonView header) -> Result<> {
        if (!header.is_object() || header["type"] != "session")
          return fail_message("Pi session header must be the first valid JSON entry");
        const auto id = header["id"].string();
        if (!id || !is_valid_session_id(*id)) return fail_message("Pi session header has an invalid ID");
        const auto version = header["version"].i64();
        if (version && *version == 0) return fail_message("Unsupported Pi session version: {}", *version);
        // A missing, negative or non-integer version is read as 1, which makes entry_link ignore
        // the IDs and chain by order. Only an explicit 0 is refused.
        file.version = version && *version > 0 ? *version : 1;
        file.id = std::string(*id);
        file.cwd = std::string(header["cwd"].text());
        file.created = parse_timestamp_ms(header["timestamp"]);
        return {};
      },
      [&](JsonView entry, std::size_t number) {
        if (entry["type"] == "session_info") {
          const std::string_view name = trim(entry["name"].text());
          // The last `session_info` wins, and one with a blank name takes an earlier name away.
          file.display_name = name.empty() ? std::nullopt : std::optional<std::string>(name);
        } else if (entry["type"] == "message" && entry["message"].exists()) {
          if (const auto message = message_from_json(entry["message"]);
              message && (message->role == "user" || message->role == "assistant")) {
            auto time = parse_timestamp_ms(entry["message"]["timestamp"]);
            if (!time) time = parse_timestamp_ms(entry["timestamp"]);
            // The latest time is kept whatever the order of the entries. These times and texts
            // come from the whole file, abandoned branches included, since the active branch is
            // known only after the walk.
            if (time && (!file.last_active || *time > *file.last_active)) file.last_active = time;
            if (message->role == "user" && !file.first_user_text) file.first_user_text = message->content;
            file.last_text = message->content;
          }
        }
        if (auto link = entry_link(entry, file.version, number, previous)) {
          if (tree.contains(link->id))
            log::debug("Pi session contains duplicate entry ID {}; using the latest entry", link->id);
          tree[link->id] = {link->parent, number};
          // The last entry with a usable link is where the session stands, so the active branch
          // ends there.
          leaf = link->id;
          previous = link->id;
        }
      }));
  if (!found) return fail_message("Pi session has no valid header");
  std::set<std::string> visited;
  // Climbs from the leaf to the root. With entries 1 `a`, 2 `b` under `a` and 3 `c` under `a`, the
  // leaf is `c` and the branch is {3, 1}; entry 2 was abandoned. A repeated ID can close a loop,
  // which `visited` stops.
  for (std::optional<std::string> current = leaf; current;) {
    if (!visited.insert(*current).second) {
      log::debug("Pi session tree contains a cycle at entry {}; stopping traversal", *current);
      break;
    }
    const auto node = tree.find(*current);
    if (node == tree.end()) {
      log::debug("Pi session tree references missing entry {}; stopping traversal", *current);
      break;
    }
    // Numbers are kept rather than IDs, so of several entries sharing an ID only the latest
    // belongs to the branch.
    file.active_branch.insert(node->second.second);
    current = node->second.first;
  }
  return file;
}

// A root that cannot be used gives an empty list, and a file that cannot be read is skipped, so
// one damaged session does not hide the others.
std::vector<SessionMeta> PiSessions::scan() const {
  std::vector<SessionMeta> sessions;
  const PiRootOutcome outcome = resolve_pi_session_root();
  if (const auto* relative = std::get_if<PiRequiresProjectContext>(&outcome)) {
    log::warn("Pi sessionDir '{}' requires a project cwd and cannot be globally enumerated",
              relative->configured_path);
    return sessions;
  }
  if (const auto* unavailable = std::get_if<PiUnavailable>(&outcome)) {
    log::warn("Pi session discovery unavailable: {}", unavailable->reason);
    return sessions;
  }
  const auto& root = std::get<PiSessionRoot>(outcome);
  std::vector<Path> files;
  collect_session_files(root.directory, root.layout == PiLayout::Nested, true, files);
  for (const Path& collected : files) {
    std::error_code error;
    const Path path = std::filesystem::canonical(collected, error);
    if (error) {
      log::debug("Skipping invalid Pi session {}: Failed to resolve Pi session {}: {}", collected, collected,
                 error.message());
      continue;
    }
    // The path goes into text fields and the resume command, which are to hold valid UTF-8.
    if (!is_valid_utf8(path.native())) {
      log::debug("Skipping invalid Pi session {}: Pi session path is not valid UTF-8", collected);
      continue;
    }
    const auto parsed = parse_pi_session_file(path);
    if (!parsed) {
      log::debug("Skipping invalid Pi session {}: {}", collected, parsed.error());
      continue;
    }
    SessionMeta meta;
    meta.provider_id = "pi";
    meta.session_id = parsed->id;
    meta.source_path = path.native();
    // The title is the name given in the session, else the first user text cut to 80, else the
    // last folder of the working directory.
    if (parsed->display_name)
      meta.title = parsed->display_name;
    else if (parsed->first_user_text)
      meta.title = truncate_text(*parsed->first_user_text, 80);
    else
      meta.title = last_path_segment(parsed->cwd);
    if (parsed->last_text) meta.summary = truncate_text(*parsed->last_text, 160);
    if (!is_blank(parsed->cwd)) meta.project_dir = parsed->cwd;
    meta.created_at = parsed->created;
    meta.last_active_at = parsed->last_active ? parsed->last_active : parsed->created;
    meta.resume_command = "pi --session " + shell_quote(path.native());
    sessions.push_back(std::move(meta));
  }
  return sessions;
}

Result<std::vector<SessionMessage>> PiSessions::load_messages(const std::string& source) const {
  const PiSessionRoot root = TRY(resolved_root());
  const auto [canonical_root, canonical] = TRY(validate_source(root.directory, source, root.layout));
  // The active branch is known only once the whole file is read, so this pass finds it and the
  // walk below collects the messages.
  const PiSessionFile file = TRY(parse_pi_session_file(canonical));
  std::vector<SessionMessage> messages;
  std::optional<std::string> previous;
  const auto system = [&](std::string text, std::optional<std::int64_t> ts) {
    if (!is_blank(text)) messages.push_back({"system", std::move(text), ts});
  };
  // The header was checked by the parse above, so it is accepted here as it is.
  TRY(walk_pi_file(
      canonical, [](JsonView) -> Result<> { return {}; },
      [&](JsonView entry, std::size_t number) {
        const auto link = entry_link(entry, file.version, number, previous);
        if (!link) return;
        // This must be set before the branch test: in version 1 the next entry's parent is the one
        // just read, shown or not.
        previous = link->id;
        // An entry appended between the two passes gets a number the branch does not hold, and is
        // left out.
        if (!file.active_branch.contains(number)) return;
        const auto ts = parse_timestamp_ms(entry["timestamp"]);
        const std::string_view type = entry["type"].text();
        if (type == "branch_summary" || type == "compaction") {
          system(std::string(entry["summary"].text()), ts);
        } else if (type == "custom_message") {
          // An absent `display` shows the message; only an explicit `false` hides it.
          if (entry["display"].boolean() != false) system(message_content_to_text(entry["content"]), ts);
        } else if (type == "message") {
          if (auto message = message_from_json(entry["message"])) {
            message->ts = parse_timestamp_ms(entry["message"]["timestamp"]);
            if (!message->ts) message->ts = ts;
            messages.push_back(std::move(*message));
          }
        }
      }));
  return messages;
}

Result<std::vector<Path>> PiSessions::roots() const {
  const PiRootOutcome outcome = resolve_pi_session_root();
  if (const auto* root = std::get_if<PiSessionRoot>(&outcome)) return std::vector<Path>{root->directory};
  // An unusable root gives an empty list, not an error.
  return std::vector<Path>{};
}

Result<bool> PiSessions::remove(Files&, const Path& root, const Path& source,
                                const std::string& session_id) const {
  const PiSessionRoot resolved = TRY(resolved_root());
  std::error_code error;
  const Path now = std::filesystem::canonical(resolved.directory, error);
  if (error)
    return fail_message("Failed to resolve Pi session root {}: {}", resolved.directory, error.message());
  const Path given = std::filesystem::canonical(root, error);
  if (error) return fail_message("Failed to resolve Pi session root {}: {}", root, error.message());
  // The settings or the environment may have changed since the caller listed the sessions. Both
  // paths are resolved first, so two spellings of one directory still match.
  if (now != given) return fail_message("Pi session root changed before deletion");
  if (!is_valid_session_id(session_id)) return fail_message("Invalid Pi session ID");
  const auto [canonical_root, canonical] = TRY(validate_source(root, source, resolved.layout));
  const PiSessionFile file = TRY(parse_pi_session_file(canonical));
  // The file is read again and its header must carry the expected ID, so a different session now
  // lying at the same path is not deleted.
  if (file.id != session_id)
    return fail_told(Told::SessionChanged, {path_text(source)},
                     "Pi session ID mismatch: expected {}, found {}", session_id, file.id);
  reach_write_step(WriteStep::Unlink, canonical);
  // `remove` returns false without an error when the file is already gone, so that case is told
  // apart from a failed deletion.
  if (!std::filesystem::remove(canonical, error) || error)
    return fail_told(error ? Told::Io : Told::SessionNotFound, {path_text(canonical)},
                     "Failed to delete Pi session {}: {}", canonical, error ? error.message() : "not found");
  return true;
}

}  // namespace quilvane
