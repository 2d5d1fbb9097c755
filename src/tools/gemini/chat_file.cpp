#include "tools/gemini/chat_file.h"

#include <list>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/text.h"

namespace quilvane {
namespace {

bool has_string(JsonView line, std::string_view key) { return line[key].is_string(); }

/// A message kept by its id, with where its tool calls stand by their ids once a patch asked for them.
struct KeptMessage {
  std::string id;
  Json message;
  std::optional<std::unordered_map<std::string, std::vector<std::size_t>>> calls;
};

/// Messages in the order their ids first came, each id once in its latest form. A list, so that taking
/// messages back, removing them and moving them to the end cost each message once, however many lines ask.
class MessagesById {
 public:
  void put(Json message) {
    std::string id(JsonView(message)["id"].text());
    if (const auto at = index_.find(id); at != index_.end()) {
      at->second->message = std::move(message);
      at->second->calls.reset();
      return;
    }
    items_.push_back(KeptMessage{id, std::move(message), std::nullopt});
    index_.emplace(std::move(id), std::prev(items_.end()));
  }
  /// Drops the message with `id` and all after it; everything when there is none.
  void rewind_to(std::string_view id) {
    const auto at = index_.find(std::string(id));
    for (auto item = at == index_.end() ? items_.begin() : at->second; item != items_.end();) {
      index_.erase(item->id);
      item = items_.erase(item);
    }
  }
  void clear() {
    items_.clear();
    index_.clear();
  }
  KeptMessage* find(std::string_view id) {
    const auto at = index_.find(std::string(id));
    return at == index_.end() ? nullptr : &*at->second;
  }
  /// Drops the messages whose ids are in `ids`.
  void remove(const JsonArray& ids) {
    for (const Json& id : ids) {
      if (!id.is_string()) continue;
      const auto at = index_.find(std::string(id.get_string()));
      if (at == index_.end()) continue;
      items_.erase(at->second);
      index_.erase(at);
    }
  }
  /// Moves the messages named by `ids` to the end, in that order; the others keep theirs before them.
  void order(const JsonArray& ids) {
    std::unordered_set<std::string_view> moved;
    for (const Json& id : ids) {
      if (!id.is_string() || !moved.insert(id.get_string()).second) continue;
      const auto at = index_.find(std::string(id.get_string()));
      if (at != index_.end()) items_.splice(items_.end(), items_, at->second);
    }
  }
  JsonArray take() {
    JsonArray out;
    out.reserve(items_.size());
    for (KeptMessage& item : items_) out.push_back(std::move(item.message));
    return out;
  }

 private:
  std::list<KeptMessage> items_;
  std::unordered_map<std::string, std::list<KeptMessage>::iterator> index_;
};

/// One message's patch, as Gemini CLI applies it: a new `content`, and new results of its tool calls.
void apply_patch(KeptMessage* kept, JsonView patch) {
  if (!kept || !kept->message.is_object()) return;
  Json& message = kept->message;
  if (patch["content"].has_value()) message.as_object()["content"] = patch["content"].copy();
  JsonArray* calls = find_array(message, "toolCalls");
  if (!patch["toolCalls"].is_array() || JsonView(message)["type"] != "gemini" || !calls) return;
  if (!kept->calls) {
    kept->calls.emplace();
    for (std::size_t index = 0; index < calls->size(); ++index) {
      const Json& call = (*calls)[index];
      if (const auto id = JsonView(call)["id"].string(); call.is_object() && id)
        (*kept->calls)[std::string(*id)].push_back(index);
    }
  }
  for (const Json& update : patch["toolCalls"].items()) {
    const JsonView change(update);
    const auto id = change["id"].string();
    if (!id || !change["result"].exists()) continue;
    const auto at = kept->calls->find(std::string(*id));
    if (at == kept->calls->end()) continue;
    for (const std::size_t index : at->second)
      (*calls)[index].as_object()["result"] = change["result"].copy();
  }
}

/// A `$patch` record: one message's patch by its id, or `updates` of several, then `removeIds` and
/// `orderIds`. Removed messages stay among those written: their calls were made.
void apply_patch_record(JsonView patch, MessagesById& messages, MessagesById& written) {
  const auto patch_one = [&](JsonView one) {
    const auto id = one["id"].string();
    if (!id) return;
    apply_patch(messages.find(*id), one);
    apply_patch(written.find(*id), one);
  };
  patch_one(patch);
  for (const Json& update : patch["updates"].items()) patch_one(JsonView(update));
  if (const auto* ids = patch["removeIds"].array()) messages.remove(*ids);
  if (const auto* ids = patch["orderIds"].array()) messages.order(*ids);
}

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
    } else if (record["$patch"].is_object()) {
      apply_patch_record(record["$patch"], messages, written);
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
