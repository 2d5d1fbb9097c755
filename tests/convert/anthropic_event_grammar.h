// Checks a converted stream against the grammar of the Anthropic Messages event stream: one message_start
// first, each block started once, deltas only in open blocks and of the block's kind, every block stopped
// before the end, and one ending: message_delta then message_stop, or a single error event last.
// Header-only so that the proxy's tests and the fuzzers can use it too.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "base/json.h"

namespace quilvane::test {

struct AnthropicEvent {
  std::string name;
  Json data;
};

enum class StreamEnding { None, Clean, Error };

struct GrammarReport {
  std::vector<AnthropicEvent> events;
  StreamEnding ending = StreamEnding::None;
  std::vector<std::string> violations;

  bool ok() const { return violations.empty(); }
  std::string describe() const {
    std::string text;
    for (const auto& violation : violations) text += violation + "\n";
    return text;
  }
};

/// The events of a converted stream, exactly as framed: "event: <name>\ndata: <json>\n\n".
inline std::vector<AnthropicEvent> read_anthropic_events(std::string_view stream,
                                                         std::vector<std::string>* problems) {
  std::vector<AnthropicEvent> events;
  while (!stream.empty()) {
    const std::size_t end = stream.find("\n\n");
    const std::string_view block = stream.substr(0, end);
    stream.remove_prefix(end == std::string_view::npos ? stream.size() : end + 2);
    const std::size_t line = block.find('\n');
    if (end == std::string_view::npos || !block.starts_with("event: ") || line == std::string_view::npos ||
        !block.substr(line + 1).starts_with("data: ")) {
      if (problems) problems->push_back(fmt::format("badly framed event: {}", block));
      continue;
    }
    auto data = parse_json(block.substr(line + 7));
    if (!data) {
      if (problems) problems->push_back(fmt::format("data is no JSON: {}", block));
      continue;
    }
    events.push_back({std::string(block.substr(7, line - 7)), std::move(*data)});
  }
  return events;
}

/// `require_ending`: a stream that the converter has finished must end one way or the other.
inline GrammarReport check_anthropic_stream(std::string_view stream, bool require_ending = true) {
  GrammarReport report;
  auto& bad = report.violations;
  report.events = read_anthropic_events(stream, &bad);
  std::map<std::int64_t, std::string> open;  // index -> block type
  std::set<std::int64_t> used;
  bool started = false, delta_sent = false;
  for (std::size_t at = 0; at < report.events.size(); ++at) {
    const auto& [name, data] = report.events[at];
    const JsonView view(data);
    if (view["type"].text() != name) bad.push_back(fmt::format("#{} {}: data type differs", at, name));
    if (report.ending != StreamEnding::None) {
      bad.push_back(fmt::format("#{} {} after the end", at, name));
      continue;
    }
    const auto index = view["index"].i64();
    if (name == "error") {
      report.ending = StreamEnding::Error;
      if (!view["error"]["type"].is_string() || !view["error"]["message"].is_string()) {
        bad.push_back("error event without type and message");
      }
      continue;
    }
    if (name == "ping") continue;
    if (name == "message_start") {
      if (started) bad.push_back(fmt::format("#{} second message_start", at));
      started = true;
      continue;
    }
    if (!started) bad.push_back(fmt::format("#{} {} before message_start", at, name));
    if (name == "content_block_start") {
      if (!index || !used.insert(*index).second) {
        bad.push_back(fmt::format("#{} block {} started again", at, index.value_or(-1)));
        continue;
      }
      if (delta_sent) bad.push_back(fmt::format("#{} block after message_delta", at));
      open[*index] = std::string(view["content_block"]["type"].text());
    } else if (name == "content_block_delta") {
      const auto block = index ? open.find(*index) : open.end();
      if (block == open.end()) {
        bad.push_back(fmt::format("#{} delta for block {} that is not open", at, index.value_or(-1)));
        continue;
      }
      const std::string_view kind = view["delta"]["type"].text();
      const std::string& type = block->second;
      const bool fits = (type == "text" && (kind == "text_delta" || kind == "citations_delta")) ||
                        (type == "thinking" && (kind == "thinking_delta" || kind == "signature_delta")) ||
                        ((type == "tool_use" || type == "server_tool_use") && kind == "input_json_delta");
      if (!fits) bad.push_back(fmt::format("#{} {} in a {} block", at, kind, type));
    } else if (name == "content_block_stop") {
      if (!index || open.erase(*index) == 0)
        bad.push_back(fmt::format("#{} stop of block that is not open", at));
    } else if (name == "message_delta") {
      if (delta_sent) bad.push_back(fmt::format("#{} second message_delta", at));
      if (!open.empty()) bad.push_back(fmt::format("#{} message_delta with {} blocks open", at, open.size()));
      if (!view["usage"].is_object()) bad.push_back("message_delta without usage");
      delta_sent = true;
    } else if (name == "message_stop") {
      if (!delta_sent) bad.push_back(fmt::format("#{} message_stop without message_delta", at));
      report.ending = StreamEnding::Clean;
    } else {
      bad.push_back(fmt::format("#{} unknown event {}", at, name));
    }
  }
  if (require_ending && report.ending == StreamEnding::None) bad.push_back("the stream never ended");
  return report;
}

}  // namespace quilvane::test
