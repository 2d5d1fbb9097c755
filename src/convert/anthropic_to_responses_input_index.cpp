// The Responses input items an Anthropic request's messages become, written from the client's index of the
// request: plain texts, tool calls and results copied as they lie, a message that needs more read alone by
// the tree's converter.
#include <string>
#include <utility>
#include <vector>

#include "base/canonical_json.h"
#include "convert/anthropic_to_responses_request.h"
#include "convert/tool_media.h"

namespace quilvane {
namespace {

/// Writes the input items from the client's index, each object's members in the writer's order of keys.
class ResponsesInputFromIndex {
 public:
  ResponsesInputFromIndex(std::string& out, const JsonIndex& index) : out_(out), index_(index) {}

  void message(std::uint32_t item, bool& first) {
    const std::uint32_t content = member(item, "content");
    if (index_.kind_is(content, JsonIndexKind::Array) && needs_tree(content)) {
      JsonArray alone{index_.value(item)};
      for (const Json& converted : anthropic_messages_to_responses_input(alone)) {
        element(first);
        append_public_canonical_json(out_, converted);
      }
      return;
    }
    const std::string role = index_.string(member(item, "role")).value_or("user");
    const std::string_view text_type = role == "assistant" ? "output_text" : "input_text";
    if (index_.kind_is(content, JsonIndexKind::String)) {
      element(first);
      out_ += "{\"content\":[";
      part(content, text_type);
      out_ += "],\"role\":";
      append_json_string(out_, role);
      out_ += '}';
      return;
    }
    if (!index_.kind_is(content, JsonIndexKind::Array)) {
      element(first);
      out_ += "{\"role\":";
      append_json_string(out_, role);
      out_ += '}';
      return;
    }
    // Texts wait for the next item that is no text, as the tree's converter gathers them.
    std::vector<std::uint32_t> pending;
    const auto flush = [&] {
      if (pending.empty()) return;
      element(first);
      out_ += "{\"content\":[";
      bool first_part = true;
      for (const std::uint32_t text : pending) {
        element(first_part);
        part(text, text_type);
      }
      out_ += "],\"role\":";
      append_json_string(out_, role);
      out_ += '}';
      pending.clear();
    };
    index_.for_each_child(content, [&](std::uint32_t block) {
      const auto type = index_.string(member(block, "type"));
      if (type == "text") {
        if (const std::uint32_t text = member(block, "text"); index_.kind_is(text, JsonIndexKind::String))
          pending.push_back(text);
      } else if (type == "tool_use") {
        flush();
        element(first);
        out_ += "{\"arguments\":";
        const std::uint32_t input = member(block, "input");
        std::string arguments;
        if (input == JsonIndex::kNone) {
          arguments = "{}";
        } else {
          append_public_canonical_json(arguments, index_, input, PublicValue::Data);
        }
        append_json_string(out_, arguments);
        out_ += ",\"call_id\":";
        append_json_string(out_, text_of(block, "id"));
        out_ += ",\"name\":";
        append_json_string(out_, text_of(block, "name"));
        out_ += ",\"type\":\"function_call\"}";
      } else if (type == "tool_result") {
        flush();
        element(first);
        out_ += "{\"call_id\":";
        append_json_string(out_, text_of(block, "tool_use_id"));
        out_ += ",\"output\":";
        append_public_canonical_json(out_, index_, member(block, "content"), PublicValue::Parameters);
        out_ += ",\"type\":\"function_call_output\"}";
      }
    });
    flush();
  }

 private:
  std::uint32_t member(std::uint32_t object, std::string_view key) const { return index_.find(object, key); }
  std::string text_of(std::uint32_t object, std::string_view key) const {
    return index_.string(member(object, key)).value_or("");
  }
  void element(bool& first) {
    if (!std::exchange(first, false)) out_ += ',';
  }
  void part(std::uint32_t text, std::string_view type) {
    out_ += "{\"text\":";
    append_public_canonical_json(out_, index_, text, PublicValue::Parameters);
    out_ += ",\"type\":";
    append_json_string(out_, type);
    out_ += '}';
  }

  /// Whether a block of the message needs the tree's converter: media, thinking (whose signature may carry
  /// reasoning back), a hosted tool's call, or a tool result other than plain text that is no error.
  bool needs_tree(std::uint32_t content) const {
    return index_.any_child(content, [&](std::uint32_t block) {
      const auto type = index_.string(member(block, "type"));
      if (!type || !index_.is_object(block)) return false;
      if (*type != "tool_result")
        return *type != "text" && *type != "tool_use" && *type != "web_search_tool_result";
      const std::uint32_t result = member(block, "content");
      return index_.is_true(member(block, "is_error")) || !index_.kind_is(result, JsonIndexKind::String) ||
             tool_result_text_may_hold_media(*index_.string(result));
    });
  }

  std::string& out_;
  const JsonIndex& index_;
};

}  // namespace

void append_responses_input_from_index(std::string& out, const JsonIndex& index, std::uint32_t messages) {
  ResponsesInputFromIndex input(out, index);
  bool first = true;
  out += '[';
  index.for_each_child(messages, [&](std::uint32_t item) { input.message(item, first); });
  out += ']';
}

}  // namespace quilvane
