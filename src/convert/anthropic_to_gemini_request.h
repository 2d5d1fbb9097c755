// An Anthropic Messages request restated as a Gemini generateContent request. Assistant turns that the
// session's recorded Gemini turns match are sent as recorded, so that their thought signatures go back.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_index.h"
#include "convert/gemini_shadow.h"
#include "convert/transform_error.h"

namespace quilvane {

/// The recorded turns of a session to line up with the history; none when there is no store or session.
struct GeminiShadowSource {
  GeminiShadowStore* store = nullptr;
  std::string_view provider_id;
  std::optional<std::string_view> session_id;
};

using ToolNames = std::map<std::string, std::string, std::less<>>;
using ToolSignatures = std::map<std::string, std::string, std::less<>>;

/// The contents of a request, message by message in order: an assistant message lined up with the session's
/// recorded turns (one that shares a tool call, else the one at its place), whose parts, where one stands
/// for it, are sent in place of its own; the tool names met on the way, for the results that follow.
class GeminiContents {
 public:
  /// `assistants`: how many assistant messages the request holds.
  GeminiContents(const GeminiShadowSource& shadow, std::size_t assistants, bool gemini3);
  /// A tool call of an assistant message, known before the messages are taken in order.
  void learn(std::optional<std::string_view> id, std::optional<std::string_view> name);
  /// Whether a recorded turn may stand for an assistant message.
  bool lines_up_turns() const { return !aligned_.empty(); }
  /// An assistant message passed over, where no recorded turn stands for one: its parts are its texts.
  void pass_assistant() { ++assistants_seen_; }
  /// The content of a message other than a system one; its texts move out.
  ConvertResult<JsonObject> content(Json& item);

 private:
  bool gemini3_;
  std::vector<GeminiShadowTurn> aligned_;
  std::size_t unaligned_ = 0;
  std::size_t assistants_seen_ = 0;
  std::set<std::size_t> used_;
  ToolNames names_;
  ToolSignatures signatures_;
};

/// The text the upstream writer makes of the "contents" `anthropic_to_gemini_request` makes of the array of
/// messages at `messages` in `index`, written from the index: a message of texts alone copied as it lies,
/// any other read alone and taken by `GeminiContents` in its place. `model` is the request's model as the
/// provider spells it.
ConvertResult<> append_gemini_contents_from_index(std::string& out, const JsonIndex& index,
                                                  std::uint32_t messages,
                                                  std::optional<std::string_view> model,
                                                  const GeminiShadowSource& shadow);

/// The texts move out of `body`, which is left for the caller to drop.
ConvertResult<JsonObject> anthropic_to_gemini_request(Json body, const GeminiShadowSource& shadow = {});

/// The Gemini parts of one message's content, its texts moved out. `names` learns the tool calls it meets.
ConvertResult<JsonArray> anthropic_content_to_gemini_parts(Json* content, std::string_view role,
                                                           ToolNames& names, const ToolSignatures& signatures,
                                                           bool gemini3);

/// {"content": ...}: the texts of a tool result joined, or the result as it is.
JsonObject tool_result_to_function_response(const Json* content);

/// A moved media part as Gemini inline data; none unless it is a base64 data URL.
std::optional<JsonObject> media_part_to_inline_data(JsonView media);

}  // namespace quilvane
