/*
 * Builds the Chat body along two routes that have to agree. `anthropic_to_chat_request` moves the
 * parsed request into a new tree, while `append_chat_request_from_index` appends JSON text
 * directly from an index of the request. On the second route `ChatFromIndex` sorts a message's
 * blocks in one pass, copies what can be copied, and hands messages that may carry media to the
 * tree's `anthropic_message_to_chat_messages`. The text route sets keys down by hand in
 * alphabetical order, so a member added to one route needs its counterpart, in its sorted place,
 * in the other. The choices about effort, token-limit key, tool choice and reasoning echo come
 * from helpers both routes call.
 */
#include "convert/anthropic_to_chat_request.h"

#include <algorithm>

#include "base/canonical_json.h"
#include "base/text.h"
#include "convert/tool_media.h"
#include "convert/tool_schema.h"
#include "model/provider_checks.h"

namespace quilvane {
namespace {

// Either sign is enough: the model's name is tried first, then the provider's base URL. A model
// that is missing or not a string leaves the decision to the URL.
bool echoes_reasoning(JsonView body, const Provider& provider) {
  if (const auto model = body["model"].string(); model && is_deepseek_or_mimo_text(*model)) return true;
  return is_deepseek_or_mimo_text(claude_base_url(provider));
}

// A system prompt that holds nothing but the billing header gives none rather than an empty text,
// so the caller adds no system message for it.
std::optional<std::string> system_text(JsonView system) {
  if (const auto text = system.string()) {
    const std::string_view rest = strip_billing_header_line(*text);
    return rest.empty() ? std::nullopt : std::optional<std::string>(rest);
  }
  std::vector<std::string_view> texts;
  for (const Json& block : system.items()) {
    if (const auto text = JsonView(block)["text"].string()) {
      // The header is taken off each block by itself, and a block left empty is dropped before the
      // join. Blocks "x-anthropic-billing-header: a" and "Be brief" give "Be brief" with no
      // newline in front.
      const std::string_view rest = strip_billing_header_line(*text);
      if (!rest.empty()) texts.push_back(rest);
    }
  }
  if (texts.empty()) return std::nullopt;
  return join(texts, "\n");
}

// A string "any" becomes "required" and other strings pass unchanged. An object {"type":"auto"}
// shrinks to the word "auto", and {"type":"tool","name":"f"} becomes
// {"type":"function","function":{"name":"f"}}. What matches none of these is copied as it stands.
Json chat_tool_choice(JsonView choice) {
  if (const auto text = choice.string()) return Json(*text == "any" ? "required" : *text);
  if (!choice.is_object()) return choice.copy();
  if (const auto word = openai_tool_choice_word(choice["type"])) return Json(*word);
  if (choice["type"] == "tool") {
    return JsonObject{{"type", "function"}, {"function", JsonObject{{"name", choice["name"].text()}}}};
  }
  return choice.copy();
}

// "o3-mini" matches, "opus" and a bare "o" do not; the size test keeps `model[1]` in range. Case
// counts here, so `is_reasoning_model_id` lowers the name before it asks.
bool starts_like_o_series(std::string_view model) {
  return model.size() >= 2 && model[0] == 'o' && is_ascii_digit(model[1]);
}

// The pair "\r\n" is tried before a lone '\r'. Otherwise one Windows line end would use up both of
// the calls `strip_billing_header_line` makes and the blank line would stay.
std::string_view skip_line_break(std::string_view text) {
  if (text.starts_with("\r\n")) return text.substr(2);
  if (text.starts_with('\n') || text.starts_with('\r')) return text.substr(1);
  return text;
}

/// A block of a message's content, its members found in one walk over it.
struct IndexBlock {
  // `Other` covers blocks the writer passes over, including those whose type is missing or
  // unknown.
  enum class Type { Other, Text, ToolUse, Thinking, RedactedThinking, ToolResult, Image };
  Type type = Type::Other;
  std::uint32_t node = JsonIndex::kNone;
  /// The text, the thinking or the tool result's content, by the type.
  std::uint32_t body = JsonIndex::kNone;
  /// A tool use's id, or the id of the call a result answers.
  std::uint32_t id = JsonIndex::kNone;
  // Set for a tool use alone; `kNone` stands for a member the client left out.
  std::uint32_t name = JsonIndex::kNone;
  std::uint32_t input = JsonIndex::kNone;
};

IndexBlock read_block(const JsonIndex& index, std::uint32_t node) {
  using Type = IndexBlock::Type;
  // The bindings take their nodes by position, so their order has to follow the order of the names
  // in the call. Swapping two on one side compiles and reads the wrong member.
  const auto [type, text, content, thinking, id, tool_use_id, name, input] =
      index.find_each(node, "type", "text", "content", "thinking", "id", "tool_use_id", "name", "input");
  IndexBlock block{.node = node};
  if (index.string_is(type, "text")) {
    // These assignments fill the fields in the order they are declared: type, node, body, id,
    // name, input. A field put in the middle of `IndexBlock` would shift all of them.
    block = {Type::Text, node, text};
  } else if (index.string_is(type, "tool_use")) {
    block = {Type::ToolUse, node, JsonIndex::kNone, id, name, input};
  } else if (index.string_is(type, "thinking")) {
    block = {Type::Thinking, node, thinking};
  } else if (index.string_is(type, "redacted_thinking")) {
    // The type is enough here, since `reasoning` writes a fixed text for such a block.
    block.type = Type::RedactedThinking;
  } else if (index.string_is(type, "tool_result")) {
    block = {Type::ToolResult, node, content, tool_use_id};
  } else if (index.string_is(type, "image")) {
    // The image's source is not kept, because one image makes `needs_tree` send the whole message
    // to the tree's converter.
    block.type = Type::Image;
  }
  return block;
}

/// The Chat body written from the client's index, each object's members in the writer's order of keys.
class ChatFromIndex {
 public:
  // Both the output and the index are held by reference and have to outlive the writer. Text is
  // appended after whatever `out` already holds.
  ChatFromIndex(std::string& out, const JsonIndex& index, bool echo)
      : out_(out), index_(index), echo_(echo) {}

  /// The client's value as the writer writes it where its keys are parameters.
  void value(std::uint32_t node) {
    append_public_canonical_json(out_, index_, node, PublicValue::Parameters);
  }
  void tree(const Json& value) { append_public_canonical_json(out_, value); }
  void text(std::string_view text) { append_json_string(out_, text); }
  /// The client's string as a text, written where it lies where the two are alike; `otherwise` for no string.
  void text_of(std::uint32_t node, std::string_view otherwise = "") {
    append_json_text(out_, index_, node, otherwise);
  }
  /// A member's key and colon, after a comma where a member came before it.
  void key(std::string_view name, bool& first) {
    // `std::exchange` hands back the old flag while clearing it, so the first member gets no comma
    // and later ones do.
    if (!std::exchange(first, false)) out_ += ',';
    // The name goes out unescaped, which suits the plain literal keys passed here and not a key
    // taken from the client.
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }

  // The message is begun before it is known whether any system text is left, which saves a
  // separate walk. If none is left, the attempt is undone.
  void system(std::uint32_t node, bool& first) {
    const std::size_t before = out_.size();
    const bool was_first = first;
    element(first);
    out_ += "{\"content\":";
    if (!system_text_of(node)) {
      // Both the length and the flag go back. With the flag left cleared, the next message would
      // start with a comma and the array would open as "[,".
      out_.resize(before);
      first = was_first;
      return;
    }
    out_ += ",\"role\":\"system\"}";
  }

  // Tool results become messages of their own, and the remaining texts and calls become one more
  // after them. A user turn of two results and a text gives two tool messages and then a user
  // message.
  void message(std::uint32_t item, bool& first) {
    const auto [role, content] = index_.find_each(item, "role", "content");
    const bool array = index_.kind_is(content, JsonIndexKind::Array);
    if (!array) return plain_message(content, role, first);
    // The vector is shared by all messages to reuse its storage, so it is emptied first, or the
    // blocks of the last message would be written again.
    blocks_.clear();
    index_.for_each_child(content,
                          [&](std::uint32_t block) { blocks_.push_back(read_block(index_, block)); });
    // This has to be settled before anything is written, because the tree's converter writes the
    // whole message, its tool results included.
    if (needs_tree()) return message_by_tree(item, first);
    bool texts = false, calls = false;
    for (const IndexBlock& block : blocks_) {
      using Type = IndexBlock::Type;
      // A text block whose "text" is no string does not count, the same test `texts_content`
      // applies.
      if (block.type == Type::Text && index_.kind_is(block.body, JsonIndexKind::String)) texts = true;
      if (block.type == Type::ToolUse) calls = true;
      // Results are written during the walk and the rest after it, so a result comes first even
      // where a text stands before it in the blocks.
      if (block.type != Type::ToolResult) continue;
      element(first);
      tool_result(block);
    }
    // With neither texts nor calls, as after a turn of results or of thinking alone, no further
    // message is written.
    if (!texts && !calls) return;
    element(first);
    out_ += "{\"content\":";
    texts_content();
    // Reasoning goes back only on an assistant turn that calls tools, for a provider or model that
    // `echo_` was set for. It sits between "content" and "role" to keep the keys sorted.
    if (echo_ && calls && index_.string_is(role, "assistant")) {
      out_ += ",\"reasoning_content\":";
      reasoning();
    }
    out_ += ",\"role\":";
    text_of(role, "user");
    if (calls) tool_calls();
    out_ += '}';
  }

 private:
  /// A message whose media the tree's converter moves and reshapes: read alone for it.
  void message_by_tree(std::uint32_t item, bool& first) {
    // `role` is a view into `alone`, and the converter moves texts out of its content, so this
    // tree has to live until the loop is done.
    Json alone = index_.value(item);
    const std::string_view role = JsonView(alone)["role"].string().value_or("user");
    for (const Json& converted :
         anthropic_message_to_chat_messages(role, find_member(alone, "content"), echo_)) {
      element(first);
      tree(converted);
    }
  }

  /// A message whose content is a text, or none, as it stands.
  void plain_message(std::uint32_t content, std::uint32_t role, bool& first) {
    element(first);
    out_ += "{\"content\":";
    // Only an absent content becomes null. One that is present but no array, even a number or an
    // object, is written as the client sent it.
    if (content == JsonIndex::kNone) {
      out_ += "null";
    } else {
      value(content);
    }
    out_ += ",\"role\":";
    text_of(role, "user");
    out_ += '}';
  }

  /// The message's texts as its content: none, the one text, or a part for each.
  void texts_content() {
    const auto is_text = [&](const IndexBlock& block) {
      return block.type == IndexBlock::Type::Text && index_.kind_is(block.body, JsonIndexKind::String);
    };
    // The count picks the shape: no text gives null, "a" alone gives the string "a", and "a" with
    // "b" gives an array of two text parts.
    const auto count = std::ranges::count_if(blocks_, is_text);
    if (count == 0) {
      out_ += "null";
      return;
    }
    if (count == 1) {
      // The count of one guarantees that the search finds a block, so the iterator can be read
      // without a test.
      value(std::ranges::find_if(blocks_, is_text)->body);
      return;
    }
    bool first_part = true;
    out_ += '[';
    for (const IndexBlock& block : blocks_) {
      if (!is_text(block)) continue;
      element(first_part);
      out_ += "{\"text\":";
      value(block.body);
      out_ += ",\"type\":\"text\"}";
    }
    out_ += ']';
  }

  /// The thinking of the message's blocks, joined, as its reasoning.
  void reasoning() {
    std::vector<std::string> texts;
    for (const IndexBlock& block : blocks_) {
      if (block.type == IndexBlock::Type::Thinking) {
        if (auto thinking = index_.string(block.body); thinking && !thinking->empty())
          texts.push_back(std::move(*thinking));
      } else if (block.type == IndexBlock::Type::RedactedThinking) {
        texts.emplace_back("[redacted thinking]");
      }
    }
    // The fallback keeps the member from being empty when a tool-calling turn carried no thinking.
    // A turn with one redacted block gives "[redacted thinking]" instead.
    text(texts.empty() ? std::string("tool call") : join(texts, "\n"));
  }

  /// The message's tool uses as its tool calls, their input as the arguments' text.
  void tool_calls() {
    bool first_call = true;
    out_ += ",\"tool_calls\":[";
    for (const IndexBlock& call : blocks_) {
      if (call.type != IndexBlock::Type::ToolUse) continue;
      element(first_call);
      out_ += "{\"function\":{\"arguments\":";
      // The arguments are a string that itself holds JSON, so the input is first made canonical
      // and then escaped as a text. A missing input counts as an empty object, "{}".
      text(call.input == JsonIndex::kNone ? std::string("{}") : canonical(call.input));
      out_ += ",\"name\":";
      text_of(call.name);
      out_ += "},\"id\":";
      text_of(call.id);
      out_ += ",\"type\":\"function\"}";
    }
    out_ += ']';
  }

  void element(bool& first) {
    if (!std::exchange(first, false)) out_ += ',';
  }

  /// `to_canonical_json` of the client's value.
  std::string canonical(std::uint32_t node) const {
    // Built apart from `out_` because callers escape the result once more as a string. It asks for
    // `Data`, where `value` asks for `Parameters`.
    std::string text;
    append_public_canonical_json(text, index_, node, PublicValue::Data);
    return text;
  }

  /// A tool result with no media in it, as a tool message.
  void tool_result(const IndexBlock& block) {
    out_ += "{\"content\":";
    if (block.body == JsonIndex::kNone) {
      out_ += "\"\"";
    } else if (index_.kind(block.body) == JsonIndexKind::String) {
      value(block.body);
    } else {
      // Arrays and objects have gone to the tree by way of `needs_tree`, so what arrives here is a
      // bare value: 5 is sent as the text "5".
      text(canonical(block.body));
    }
    out_ += ",\"role\":\"tool\",\"tool_call_id\":";
    text_of(block.id);
    out_ += '}';
  }

  /// Whether a block of the message carries media or may: an image, or a tool result other than plain text.
  bool needs_tree() const {
    return std::ranges::any_of(blocks_, [&](const IndexBlock& block) {
      if (block.type == IndexBlock::Type::Image) return true;
      // An absent content is ruled out first, so that `kind` below is asked about a real node.
      if (block.type != IndexBlock::Type::ToolResult || block.body == JsonIndex::kNone) return false;
      // An array or object goes to the tree without a look inside. A string is read and tested for
      // media, and its optional is opened only once the kind is known to be a string.
      const JsonIndexKind kind = index_.kind(block.body);
      return kind == JsonIndexKind::Array || kind == JsonIndexKind::Object ||
             (kind == JsonIndexKind::String && tool_result_text_may_hold_media(*index_.string(block.body)));
    });
  }

  /// `system_text` read from the index and written as a text: each block's text where it lies, but for one
  /// that leads with the billing header or is written otherwise than the writer writes it. Whether there
  /// was any.
  bool system_text_of(std::uint32_t node) {
    if (index_.kind_is(node, JsonIndexKind::String)) {
      // The quotes are written here, since `system_part` adds only what lies between them. When
      // nothing is left they stay in the output, and `system` cuts them off.
      out_ += '"';
      const bool any = system_part(node);
      out_ += '"';
      return any;
    }
    if (!index_.kind_is(node, JsonIndexKind::Array)) return false;
    bool any = false;
    out_ += '"';
    index_.for_each_child(node, [&](std::uint32_t block) {
      const std::uint32_t text = index_.find(block, "text");
      if (!index_.kind_is(text, JsonIndexKind::String)) return;
      // The separator is written ahead of its part and taken back with it if the part turns out
      // empty: "A", "" and "B" become "A\nB" with one break.
      const std::size_t before = out_.size();
      // This is the two-character JSON escape for a line break, as the output is already inside a
      // quoted string.
      if (any) out_ += "\\n";
      if (system_part(text)) {
        any = true;
      } else {
        out_.resize(before);
      }
    });
    out_ += '"';
    return any;
  }

  /// A text of the system prompt between its quotes, the billing header's line left out; whether any of it
  /// was left.
  bool system_part(std::uint32_t text) {
    // Has to stay the same as the prefix in `strip_billing_header_line`: a text that starts with
    // it must miss the copying branch below.
    constexpr std::string_view kHeader = "x-anthropic-billing-header:";
    const std::string_view quoted = index_.span(text);
    // The span includes the string's own quotes, one at each end.
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    if (index_.string_as_written(text) && !inner.starts_with(kHeader)) {
      out_ += inner;
      return !inner.empty();
    }
    // The header's line can be cut only from the decoded text, because in the span a line break is
    // still an escape sequence. The rest is then escaped anew.
    const std::string read = index_.string(text).value_or("");
    const std::string_view rest = strip_billing_header_line(read);
    std::string escaped;
    append_json_string(escaped, rest);
    // `append_json_string` adds quotes, which are dropped because the caller has written its own.
    out_ += std::string_view(escaped).substr(1, escaped.size() - 2);
    return !rest.empty();
  }

  // Apart from appending, the writer only cuts back to a length noted within the same call, so
  // text from before it stays untouched.
  std::string& out_;
  const JsonIndex& index_;
  bool echo_;
  /// The blocks of the message being written.
  std::vector<IndexBlock> blocks_;
};

}  // namespace

// The result is a view into `text`. For "x-anthropic-billing-header: a\r\n\r\nHi" the search stops
// at the first '\r', the two skips take one line end each, and "Hi" is left.
std::string_view strip_billing_header_line(std::string_view text) {
  if (!text.starts_with("x-anthropic-billing-header:")) return text;
  const std::size_t end = text.find_first_of("\r\n");
  // Without a line break the whole text is the header, so nothing remains.
  if (end == std::string_view::npos) return {};
  return skip_line_break(skip_line_break(text.substr(end)));
}

// A case-blind search anywhere in the text, which lets one test serve both model names and base
// URLs.
bool is_deepseek_or_mimo_text(std::string_view text) {
  const std::string lower = ascii_lower(text);
  return contains_any(lower, {"deepseek", "mimo", "xiaomimimo"});
}

bool is_reasoning_model_id(std::string_view model) {
  const std::string lower = to_lower(model);
  if (starts_like_o_series(lower)) return true;
  // Index 4 is the character just after "gpt-", so "gpt-5.1" passes and "gpt-4o" does not. The
  // size test covers a bare "gpt-".
  if (lower.starts_with("gpt-") && lower.size() > 4 && lower[4] >= '5' && lower[4] <= '9') return true;
  // The name must end after "grok-4.5" or go on with a dash, so "grok-4.50" is not taken for it.
  return lower == "grok-4.5" || lower.starts_with("grok-4.5-") || lower.starts_with("grok-build-");
}

std::optional<std::string_view> openai_tool_choice_word(JsonView type) {
  if (type == "auto") return "auto";
  if (type == "none") return "none";
  if (type == "any") return "required";
  return std::nullopt;
}

// An explicit effort wins over the thinking settings. One that is a string but not a known word
// ends the search with none, even if thinking is enabled. For "low", "medium" and "high" the
// result is a view into `body`, which has to outlive it.
std::optional<std::string_view> anthropic_thinking_to_reasoning_effort(JsonView body) {
  if (const auto effort = body["output_config"]["effort"].string()) {
    if (*effort == "low" || *effort == "medium" || *effort == "high") return *effort;
    if (*effort == "max") return "xhigh";
    return std::nullopt;
  }
  const JsonView thinking = body["thinking"];
  if (thinking["type"] == "enabled") {
    const auto budget = thinking["budget_tokens"].u64();
    // Thinking enabled without a readable budget counts as "high".
    if (!budget) return "high";
    // The bounds belong to the upper step: 3999 is "low", 4000 is "medium", 15999 is "medium" and
    // 16000 is "high".
    return *budget < 4000 ? "low" : *budget < 16000 ? "medium" : "high";
  }
  if (thinking["type"] == "adaptive") return "xhigh";
  return std::nullopt;
}

void ensure_stream_include_usage(JsonObject& body) {
  if (!JsonView(body.if_contains("stream")).is_true()) return;
  // Indexing adds the member if it is absent. An object already there keeps its other options, and
  // any other value is replaced.
  Json& options = body["stream_options"];
  if (JsonObject* object = options.if_object()) {
    (*object)["include_usage"] = true;
  } else {
    options = JsonObject{{"include_usage", true}};
  }
}

void ensure_stream_include_usage(Json& body) {
  if (JsonObject* object = body.if_object()) ensure_stream_include_usage(*object);
}

JsonArray anthropic_message_to_chat_messages(std::string_view role, Json* content, bool echo_reasoning) {
  JsonArray messages;
  if (!content || !(content->is_string() || content->is_array())) {
    messages.emplace_back(JsonObject{{"role", role}, {"content", content ? std::move(*content) : Json()}});
    return messages;
  }
  if (content->is_string()) {
    messages.emplace_back(JsonObject{{"role", role}, {"content", std::move(*content)}});
    return messages;
  }
  // Texts, calls and media wait here while tool results go directly into `messages`, which puts
  // the results ahead of the message itself.
  JsonArray parts, tool_calls, media;
  std::vector<std::string> reasoning;
  for (Json& item : content->get_array()) {
    const JsonView block(item);
    const auto type = block["type"].string();
    if (!block.is_object() || !type) continue;
    if (*type == "text") {
      if (Json* text = find_member(item, "text"); text && text->is_string())
        parts.emplace_back(JsonObject{{"type", "text"}, {"text", std::move(*text)}});
    } else if (*type == "image") {
      if (auto part = normalize_media_part(block, MediaMode::ImagesOnly))
        parts.emplace_back(std::move(*part));
    } else if (*type == "tool_use") {
      const JsonView input = block["input"];
      tool_calls.emplace_back(JsonObject{
          {"id", block["id"].text()},
          {"type", "function"},
          {"function", JsonObject{{"name", block["name"].text()},
                                  {"arguments", input.exists() ? to_canonical_json(*input.get()) : "{}"}}}});
    } else if (*type == "thinking") {
      // Thinking is gathered whatever `echo_reasoning` says; the test at the end decides whether
      // it is sent.
      if (const auto thinking = block["thinking"].string(); thinking && !thinking->empty()) {
        reasoning.emplace_back(*thinking);
      }
    } else if (*type == "redacted_thinking") {
      if (echo_reasoning) reasoning.emplace_back("[redacted thinking]");
    } else if (*type == "tool_result") {
      // A view into the block, still good after the result's content is moved out below, since
      // that is a different member.
      const std::string_view id = block["tool_use_id"].text();
      Json* result = find_member(item, "content");
      Json text = "";
      // Media is looked for first, so that a string or array carrying some is split before the
      // plain branches can take it whole.
      if (auto split = split_tool_result_media(result)) {
        append_labelled_tool_media(media, id, split->media);
        text = std::move(split->text);
      } else if (result && result->is_string()) {
        text = std::move(*result);
      } else if (result) {
        text = to_canonical_json(*result);
      }
      messages.emplace_back(JsonObject{{"role", "tool"}, {"tool_call_id", id}, {"content", std::move(text)}});
    }
  }
  // Media follows the last tool message rather than its own result, so that the answers to one
  // assistant turn stay next to each other.
  push_media_user_message(messages, std::move(media));
  if (parts.empty() && tool_calls.empty()) return messages;

  JsonObject message{{"role", role}, {"content", nullptr}};
  // A lone text becomes a plain string, while a lone image stays in an array because it has no
  // "text" member.
  if (parts.size() == 1 && parts[0].as_object().contains("text")) {
    message["content"] = std::move(parts[0].as_object()["text"]);
  } else if (!parts.empty()) {
    message["content"] = std::move(parts);
  }
  // Noted before the calls are moved away, as the reasoning test below still needs the answer.
  const bool has_tool_calls = !tool_calls.empty();
  if (has_tool_calls) message["tool_calls"] = std::move(tool_calls);
  if (echo_reasoning && role == "assistant" && has_tool_calls) {
    message["reasoning_content"] = reasoning.empty() ? std::string("tool call") : join(reasoning, "\n");
  }
  messages.emplace_back(std::move(message));
  return messages;
}

void append_chat_request_from_index(std::string& out, const JsonIndex& index,
                                    std::optional<std::string_view> model, const Provider& provider) {
  // Without a model the empty text matches neither the o-series nor the reasoning models, so
  // "max_tokens" is used and no effort is sent.
  const std::string_view model_text = model.value_or("");
  const bool echo =
      (model && is_deepseek_or_mimo_text(*model)) || is_deepseek_or_mimo_text(claude_base_url(provider));
  ChatFromIndex chat(out, index, echo);
  const auto [max_tokens, system, messages, output_config, thinking, stop_sequences, stream, temperature,
              tool_choice, tools, top_p] =
      index.find_each(JsonIndex::kRoot, "max_tokens", "system", "messages", "output_config", "thinking",
                      "stop_sequences", "stream", "temperature", "tool_choice", "tools", "top_p");
  // A member the client left out gets no key at all, so the upstream's own default applies.
  const auto copied = [&](std::string_view key, std::uint32_t node, bool& first) {
    if (node == JsonIndex::kNone) return;
    chat.key(key, first);
    chat.value(node);
  };
  bool first = true;
  out += '{';
  copied(starts_like_o_series(model_text) ? "max_completion_tokens" : "max_tokens", max_tokens, first);
  // Written even when there is nothing to put in it: a request whose "messages" is no array still
  // gets an array here.
  chat.key("messages", first);
  out += '[';
  bool first_message = true;
  chat.system(system, first_message);
  if (index.kind_is(messages, JsonIndexKind::Array))
    index.for_each_child(messages, [&](std::uint32_t item) { chat.message(item, first_message); });
  out += ']';
  if (model) {
    chat.key("model", first);
    chat.text(*model);
  }
  if (provider.meta && provider.meta->prompt_cache_key) {
    chat.key("prompt_cache_key", first);
    chat.text(*provider.meta->prompt_cache_key);
  }
  if (is_reasoning_model_id(model_text)) {
    // The two members the effort is read from, alone.
    Json probe = JsonObject();
    // The probe uses the request's own keys, so the effort function reads it like a whole body. It
    // has to outlive `effort`, which may be a view into it.
    for (const auto& [key, node] :
         {std::pair{"output_config", output_config}, std::pair{"thinking", thinking}})
      if (node != JsonIndex::kNone) probe.as_object()[key] = index.value(node);
    if (const auto effort = anthropic_thinking_to_reasoning_effort(probe)) {
      chat.key("reasoning_effort", first);
      chat.text(*effort);
    }
  }
  copied("stop", stop_sequences, first);
  copied("stream", stream, first);
  // The client's own "stream_options" is not read. The member is written for a stream that is
  // literally true, matching `ensure_stream_include_usage`.
  if (index.is_true(stream)) {
    chat.key("stream_options", first);
    out += "{\"include_usage\":true}";
  }
  copied("temperature", temperature, first);
  if (tool_choice != JsonIndex::kNone) {
    chat.key("tool_choice", first);
    const Json alone = index.value(tool_choice);
    chat.tree(chat_tool_choice(alone));
  }
  if (tools != JsonIndex::kNone) {
    // The declarations are reshaped by the tree's converter, read alone.
    const Json declared = index.value(tools);
    JsonArray chat_tools;
    for (const Json& tool : JsonView(declared).items())
      if (keep_non_batch_tool(tool)) chat_tools.emplace_back(chat_tool_from_anthropic_tool(tool));
    // If the filter keeps no tool, the key is left out rather than sent with an empty array.
    if (!chat_tools.empty()) {
      chat.key("tools", first);
      chat.tree(Json(std::move(chat_tools)));
    }
  }
  copied("top_p", top_p, first);
  out += '}';
}

JsonObject anthropic_to_chat_request(Json source, const Provider& provider) {
  // A view of `source`, whose message texts are moved out further down; the members read after
  // that are others.
  const JsonView body(source);
  const bool echo = echoes_reasoning(body, provider);
  const std::string_view model = body["model"].text();
  JsonObject chat;
  if (body["model"].is_string()) chat["model"] = model;

  JsonArray messages;
  if (auto system = system_text(body["system"])) {
    messages.emplace_back(JsonObject{{"role", "system"}, {"content", std::move(*system)}});
  }
  if (JsonArray* source_messages = find_array(source, "messages")) {
    for (Json& item : *source_messages) {
      const std::string_view role = JsonView(item)["role"].string().value_or("user");
      for (Json& converted : anthropic_message_to_chat_messages(role, find_member(item, "content"), echo))
        messages.push_back(std::move(converted));
    }
  }
  chat["messages"] = std::move(messages);

  if (body["max_tokens"].exists()) {
    chat[starts_like_o_series(model) ? "max_completion_tokens" : "max_tokens"] = body["max_tokens"].copy();
  }
  if (body["temperature"].exists()) chat["temperature"] = body["temperature"].copy();
  if (body["top_p"].exists()) chat["top_p"] = body["top_p"].copy();
  if (body["stop_sequences"].exists()) chat["stop"] = body["stop_sequences"].copy();
  if (body["stream"].exists()) chat["stream"] = body["stream"].copy();
  if (is_reasoning_model_id(model)) {
    if (const auto effort = anthropic_thinking_to_reasoning_effort(body)) chat["reasoning_effort"] = *effort;
  }
  JsonArray tools;
  for (const Json& tool : body["tools"].items()) {
    if (keep_non_batch_tool(tool)) tools.emplace_back(chat_tool_from_anthropic_tool(tool));
  }
  if (!tools.empty()) chat["tools"] = std::move(tools);
  if (body["tool_choice"].exists()) chat["tool_choice"] = chat_tool_choice(body["tool_choice"]);
  if (provider.meta && provider.meta->prompt_cache_key)
    chat["prompt_cache_key"] = *provider.meta->prompt_cache_key;
  // Runs after "stream" has been copied, because it looks for it in `chat` and not in the client's
  // request.
  ensure_stream_include_usage(chat);
  return chat;
}

}  // namespace quilvane
