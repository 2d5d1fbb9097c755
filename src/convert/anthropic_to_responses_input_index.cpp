// The Responses input items an Anthropic request's messages become, written from the client's index of the
// request: plain texts, tool calls and results copied as they lie, a message that needs more read alone by
// the tree's converter.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/canonical_json.h"
#include "convert/anthropic_to_responses_request.h"
#include "convert/tool_media.h"

namespace quilvane {
namespace {

/// A block of a message's content, its members found in one walk over it.
struct InputBlock {
  enum class Type { Untyped, Text, ToolUse, ToolResult, WebSearchResult, Other };
  Type type = Type::Untyped;
  /// The text, or a tool result's content.
  std::uint32_t body = JsonIndex::kNone;
  /// A tool use's id, or the id of the call a result answers.
  std::uint32_t id = JsonIndex::kNone;
  std::uint32_t name = JsonIndex::kNone;
  std::uint32_t input = JsonIndex::kNone;
  bool error = false;
};

InputBlock read_block(const JsonIndex& index, std::uint32_t node) {
  using Type = InputBlock::Type;
  const auto [type, text, content, id, tool_use_id, name, input, is_error] =
      index.find_each(node, "type", "text", "content", "id", "tool_use_id", "name", "input", "is_error");
  if (!index.kind_is(type, JsonIndexKind::String)) return {};
  if (index.string_is(type, "text")) return {.type = Type::Text, .body = text};
  if (index.string_is(type, "tool_use"))
    return {.type = Type::ToolUse, .id = id, .name = name, .input = input};
  if (index.string_is(type, "tool_result"))
    return {.type = Type::ToolResult, .body = content, .id = tool_use_id, .error = index.is_true(is_error)};
  if (index.string_is(type, "web_search_tool_result")) return {.type = Type::WebSearchResult};
  return {.type = Type::Other};
}

/// Writes the input items from the client's index, each object's members in the writer's order of keys.
class ResponsesInputFromIndex {
 public:
  ResponsesInputFromIndex(std::string& out, const JsonIndex& index) : out_(out), index_(index) {}

  void message(std::uint32_t item, bool& first) {
    const auto [role, content] = index_.find_each(item, "role", "content");
    const bool array = index_.kind_is(content, JsonIndexKind::Array);
    blocks_.clear();
    if (array)
      index_.for_each_child(content,
                            [&](std::uint32_t block) { blocks_.push_back(read_block(index_, block)); });
    if (array && needs_tree()) {
      JsonArray alone{index_.value(item)};
      for (const Json& converted : anthropic_messages_to_responses_input(alone)) {
        element(first);
        append_public_canonical_json(out_, converted);
      }
      return;
    }
    const std::string_view text_type = index_.string_is(role, "assistant") ? "output_text" : "input_text";
    const auto role_member = [&] {
      out_ += "\"role\":";
      append_json_text(out_, index_, role, "user");
      out_ += '}';
    };
    if (index_.kind_is(content, JsonIndexKind::String)) {
      element(first);
      out_ += "{\"content\":[";
      part(content, text_type);
      out_ += "],";
      return role_member();
    }
    if (!array) {
      element(first);
      out_ += '{';
      return role_member();
    }
    // Texts wait for the next item that is no text, as the tree's converter gathers them.
    std::vector<std::uint32_t>& pending = pending_;
    pending.clear();
    const auto flush = [&] {
      if (pending.empty()) return;
      element(first);
      out_ += "{\"content\":[";
      bool first_part = true;
      for (const std::uint32_t text : pending) {
        element(first_part);
        part(text, text_type);
      }
      out_ += "],";
      role_member();
      pending.clear();
    };
    for (const InputBlock& block : blocks_) {
      if (block.type == InputBlock::Type::Text && index_.kind_is(block.body, JsonIndexKind::String)) {
        pending.push_back(block.body);
      } else if (block.type == InputBlock::Type::ToolUse) {
        flush();
        element(first);
        tool_call(block);
      } else if (block.type == InputBlock::Type::ToolResult) {
        flush();
        element(first);
        out_ += "{\"call_id\":";
        append_json_text(out_, index_, block.id);
        out_ += ",\"output\":";
        append_public_canonical_json(out_, index_, block.body, PublicValue::Parameters);
        out_ += ",\"type\":\"function_call_output\"}";
      }
    }
    flush();
  }

 private:
  void tool_call(const InputBlock& block) {
    out_ += "{\"arguments\":";
    std::string arguments;
    if (block.input == JsonIndex::kNone) {
      arguments = "{}";
    } else {
      append_public_canonical_json(arguments, index_, block.input, PublicValue::Data);
    }
    append_json_string(out_, arguments);
    out_ += ",\"call_id\":";
    append_json_text(out_, index_, block.id);
    out_ += ",\"name\":";
    append_json_text(out_, index_, block.name);
    out_ += ",\"type\":\"function_call\"}";
  }

  void element(bool& first) {
    if (!std::exchange(first, false)) out_ += ',';
  }
  void part(std::uint32_t text, std::string_view type) {
    out_ += "{\"text\":";
    append_public_canonical_json(out_, index_, text, PublicValue::Parameters);
    out_ += ",\"type\":\"";
    out_ += type;
    out_ += "\"}";
  }

  /// Whether a block of the message needs the tree's converter: media, thinking (whose signature may carry
  /// reasoning back), a hosted tool's call, or a tool result other than plain text that is no error.
  bool needs_tree() const {
    return std::ranges::any_of(blocks_, [&](const InputBlock& block) {
      if (block.type != InputBlock::Type::ToolResult) return block.type == InputBlock::Type::Other;
      return block.error || !index_.kind_is(block.body, JsonIndexKind::String) ||
             tool_result_text_may_hold_media(*index_.string(block.body));
    });
  }

  std::string& out_;
  const JsonIndex& index_;
  /// The blocks of the message being written, and its texts waiting to be written.
  std::vector<InputBlock> blocks_;
  std::vector<std::uint32_t> pending_;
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
