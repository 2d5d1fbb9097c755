// A checker of the Responses event grammar that a converted stream must keep: the response opens once and
// closes once, last; every item is added once, gets deltas only while open, and is done once.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/json.h"
#include "base/text.h"

namespace quilvane::test {

// The name comes from the "event: " line; check_responses_stream compares it with the "type" in
// the body.
struct ResponsesEvent {
  std::string name;
  Json data;
};

/// Each event must be "event: <name>\ndata: <json>\n\n" exactly.
inline std::vector<ResponsesEvent> read_responses_events(std::string_view stream,
                                                         std::vector<std::string>* problems) {
  std::vector<ResponsesEvent> events;
  while (!stream.empty()) {
    const std::size_t end = stream.find("\n\n");
    // This must stop the loop: npos + 2 would wrap round to 1, and the tail would be read again
    // one byte shorter. The unfinished tail is reported and dropped.
    if (end == std::string_view::npos) {
      if (problems) problems->push_back("stream does not end with a blank line");
      break;
    }
    const std::string_view block = stream.substr(0, end);
    stream.remove_prefix(end + 2);
    const auto lines = split(block, "\n");
    // The line count is tested before each index, and missing data becomes a failed parse, so the
    // single check below covers a wrong line count, a wrong prefix and bad JSON.
    auto name = lines.size() == 2 ? strip_prefix(lines[0], "event: ") : std::nullopt;
    auto data = lines.size() == 2 ? strip_prefix(lines[1], "data: ") : std::nullopt;
    auto parsed = data ? parse_json(*data) : JsonResult<Json>(std::unexpected(std::string("no data")));
    if (!name || !parsed) {
      // With a null problems pointer a bad event is skipped silently, so callers that only want
      // the events see just the well-formed ones.
      if (problems) problems->push_back(fmt::format("malformed event: {}", block));
      continue;
    }
    events.push_back({std::string(*name), std::move(*parsed)});
  }
  return events;
}

struct ResponsesGrammarReport {
  std::vector<std::string> problems;
  bool ok() const { return problems.empty(); }
  std::string describe() const { return join(problems, "\n"); }
};

// Walks the events once and gathers problems instead of stopping at the first, so one run shows
// them together. Malformed events are reported by the reader and are not in the list, so the "#i"
// in a message counts well-formed events only.
inline ResponsesGrammarReport check_responses_stream(std::string_view stream) {
  ResponsesGrammarReport report;
  auto& problems = report.problems;
  const auto events = read_responses_events(stream, &problems);
  enum class State { Open, Done };
  // Keyed by output_index. Done items stay in the map, which lets a late event for a finished item
  // be told from one for an item never added.
  std::map<std::uint64_t, State> items;
  std::set<std::uint64_t> reasoning_items;  // unsigned thinking is never finished, by design
  // Parts are noted per item, not per part index: once an item has one text part, its later text
  // events pass the order check.
  std::set<std::uint64_t> text_parts, summary_parts;
  bool created = false, in_progress = false, closed = false;
  std::uint64_t next_index = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& [name, data] = events[i];
    JsonView view(data);
    if (view["type"] != name) problems.push_back(fmt::format("#{} {}: body type differs", i, name));
    if (closed) problems.push_back(fmt::format("#{} {} after the closing event", i, name));
    // Tested before the check for response.created, so a stream may consist of a failure alone.
    if (name == "response.failed") {
      if (view["response"]["status"] != "failed") problems.push_back("failed response without status failed");
      closed = true;
      continue;
    }
    if (name == "response.created") {
      if (created || i != 0) problems.push_back("response.created not first or twice");
      created = true;
      continue;
    }
    if (!created) problems.push_back(fmt::format("#{} {} before response.created", i, name));
    if (name == "response.in_progress") {
      // The event is optional, but if it comes it must be the second.
      if (in_progress || i != 1) problems.push_back("response.in_progress not second or twice");
      in_progress = true;
      continue;
    }
    if (name == "response.completed") {
      const std::string_view status = view["response"]["status"].text();
      if (status != "completed" && status != "incomplete") problems.push_back("completed with a bad status");
      // Only a "completed" status demands finished items. An "incomplete" response may leave them
      // open, and reasoning items may stay open in either case.
      for (const auto& [index, state] : items)
        if (state != State::Done && view["response"]["status"] == "completed" &&
            !reasoning_items.contains(index))
          problems.push_back(fmt::format("item {} still open at completion", index));
      closed = true;
      continue;
    }
    const auto index = view["output_index"].u64();
    if (!index) {
      problems.push_back(fmt::format("#{} {} without output_index", i, name));
      continue;
    }
    if (name == "response.output_item.added") {
      if (items.contains(*index)) problems.push_back(fmt::format("item {} added twice", *index));
      if (*index != next_index) problems.push_back(fmt::format("item {} added out of order", *index));
      // Counting goes on from the index seen, so a gap is reported once: for 0, 2, 3 only item 2
      // is out of order.
      next_index = *index + 1;
      items[*index] = State::Open;
      if (view["item"]["type"] == "reasoning") reasoning_items.insert(*index);
      continue;
    }
    auto found = items.find(*index);
    if (found == items.end()) {
      problems.push_back(fmt::format("#{} {} for item {} never added", i, name, *index));
      continue;
    }
    // No continue here: the event still goes through the part checks below, which may report more.
    if (found->second == State::Done)
      problems.push_back(fmt::format("#{} {} for item {} already done", i, name, *index));
    // A part's events say which part they belong to, by the index the client reads for their kind.
    const bool text_event =
        name.starts_with("response.content_part.") || name.starts_with("response.output_text.");
    const bool summary_event = name.starts_with("response.reasoning_summary_");
    if ((text_event && !view["content_index"].u64()) || (summary_event && !view["summary_index"].u64()))
      problems.push_back(fmt::format("#{} {} without the index of its part", i, name));
    if (name == "response.output_item.done") {
      found->second = State::Done;
    } else if (name == "response.content_part.added") {
      text_parts.insert(*index);
    } else if (name == "response.output_text.delta" || name == "response.output_text.done" ||
               name == "response.content_part.done") {
      if (!text_parts.contains(*index)) problems.push_back(fmt::format("#{} {} before its part", i, name));
    } else if (name == "response.reasoning_summary_part.added") {
      // This exact name also matches the prefix in the next branch, so it must be tested first;
      // otherwise a part's own opening would be reported as coming before its part.
      summary_parts.insert(*index);
    } else if (name.starts_with("response.reasoning_summary_")) {
      if (!summary_parts.contains(*index)) problems.push_back(fmt::format("#{} {} before its part", i, name));
    }
  }
  // Catches a stream that was cut at an event boundary, where each event by itself is well formed.
  if (!closed) problems.push_back("no closing event");
  return report;
}

/// The names of the events, in order.
inline std::vector<std::string> event_names(std::string_view stream) {
  std::vector<std::string> names;
  for (const auto& event : read_responses_events(stream, nullptr)) names.push_back(event.name);
  return names;
}

/// The body of the last event, whose "response" is the final one.
inline Json last_event(std::string_view stream) {
  auto events = read_responses_events(stream, nullptr);
  // A stream without a well-formed event gives a default Json, so back() is never called on an
  // empty vector.
  return events.empty() ? Json() : events.back().data;
}

/// Runs a converter over the input in pieces of `step` bytes (0: all at once).
template <class Converter>
std::string run_stream(Converter converter, std::string_view input, std::size_t step) {
  std::string out;
  // A step of 0 would never advance the loop. For empty input no piece is fed, but finish still
  // runs.
  if (step == 0) step = input.empty() ? 1 : input.size();
  for (std::size_t at = 0; at < input.size(); at += step) converter.feed(input.substr(at, step), out);
  converter.finish(out);
  return out;
}

}  // namespace quilvane::test
