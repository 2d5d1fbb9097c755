#include "tools/gemini/chat_file.h"

#include <unordered_map>

#include "base/text.h"

namespace quilvane {
namespace {

bool has_string(JsonView line, std::string_view key) { return line[key].is_string(); }

/// Messages in the order their ids first came, each id once in its latest form.
class MessagesById {
 public:
  void put(Json message) {
    std::string id(JsonView(message)["id"].text());
    const auto [at, added] = index_.try_emplace(std::move(id), items_.size());
    if (added)
      items_.push_back(std::move(message));
    else
      items_[at->second] = std::move(message);
  }
  /// Drops the message with `id` and all after it; everything when there is none.
  void rewind_to(std::string_view id) {
    const auto at = index_.find(std::string(id));
    const std::size_t keep = at == index_.end() ? 0 : at->second;
    while (items_.size() > keep) {
      index_.erase(std::string(JsonView(items_.back())["id"].text()));
      items_.pop_back();
    }
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  JsonArray take() { return std::move(items_); }

 private:
  JsonArray items_;
  std::unordered_map<std::string, std::size_t> index_;
};

/// The JSON Lines form, read as Gemini CLI reads it back: the record kinds are told apart in the same order.
GeminiChat parse_lines(std::string_view text) {
  GeminiChat chat;
  JsonObject header;
  MessagesById messages;
  MessagesById written;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (is_blank(line)) continue;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) {
      // A line without its line end that does not parse yet is one Gemini CLI is still appending.
      if (end == std::string_view::npos) chat.waiting = true;
      continue;
    }
    const JsonView record(*parsed);
    if (has_string(record, "$rewindTo")) {
      messages.rewind_to(record["$rewindTo"].text());
    } else if (record["$patch"].exists()) {
      // Patches amend tool results already shown; nothing read here depends on them.
    } else if (has_string(record, "id")) {
      written.put(*parsed);
      messages.put(std::move(*parsed));
    } else if (record["$set"].is_object()) {
      for (const JsonMember& member : record["$set"].members()) {
        if (member.key() != "messages") {
          header[member.key()] = member.value();
        } else if (member.value().is_array()) {
          messages.clear();
          for (const Json& message : member.value().get_array()) {
            if (!has_string(message, "id")) continue;
            messages.put(message);
            written.put(message);
          }
        }
      }
    } else if (has_string(record, "sessionId") && has_string(record, "projectHash")) {
      for (const JsonMember& member : record.members())
        if (member.key() != "messages") header[member.key()] = member.value();
    }
  }
  header["messages"] = messages.take();
  chat.document = std::move(header);
  chat.written = written.take();
  return chat;
}

}  // namespace

bool is_gemini_chat_file_name(std::string_view name) {
  return name.starts_with("session-") && (name.ends_with(".json") || name.ends_with(".jsonl"));
}

bool is_gemini_chat_lines(const Path& path) { return path.extension() == ".jsonl"; }

Result<GeminiChat, std::string> parse_gemini_chat(const Path& path, std::string_view text) {
  if (is_gemini_chat_lines(path)) return parse_lines(text);
  auto value = parse_json(text);
  if (!value) return fail(std::move(value.error()));
  GeminiChat chat;
  if (const auto* messages = JsonView(*value)["messages"].array()) chat.written = *messages;
  chat.document = std::move(*value);
  return chat;
}

}  // namespace quilvane
