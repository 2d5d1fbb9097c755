/*
 * Turns the web search calls of a response into server_tool_use blocks and writes their result
 * blocks together at the end. Each event is matched to a block by its keys, then the call is
 * registered, which applies the limit and stores its results or error, then bound to block indexes
 * and written. walk_terminal_output takes the final output through the same steps and leaves the
 * citations that finish_results consumes, so it has to run first; close_after_limit is the other
 * ending. order_ fixes the order of the results, and completed_ marks calls whose input needs no
 * further sending.
 */
#include "convert/responses_web_search.h"

#include <fmt/format.h>

#include "convert/responses_reply_parts.h"

namespace quilvane {
namespace {

// The keys a call is known by in the stream: its item id, and its position in the output.
std::vector<std::string> call_keys(JsonView event, JsonView item) {
  // An item id "ws_1" at output_index 2 gives "web-search:ws_1" and "web-search:out:2". Either one
  // finds the block later, so events that carry only one of the two still meet.
  std::vector<std::string> keys;
  // A text id in the item wins even when it is empty; the event's item_id is then not looked at
  // and only the position key remains.
  const auto id = item["id"].is_string() ? item["id"].string() : event["item_id"].string();
  if (id && !id->empty()) keys.push_back(fmt::format("web-search:{}", *id));
  if (const auto position = event["output_index"].u64())
    keys.push_back(fmt::format("web-search:out:{}", *position));
  return keys;
}

// The item's own id; the event's item id only for an item that has no text id at all.
std::optional<std::string> own_call_id(JsonView event, JsonView item) {
  if (item["id"].is_string()) {
    // An empty text id counts as no id, and the callers then make up a name from the block index.
    if (!item["id"].text().empty()) return std::string(item["id"].text());
    return std::nullopt;
  }
  if (const auto id = event["item_id"].string(); id && !id->empty()) return std::string(*id);
  return std::nullopt;
}

// Adds what the new entries know of pages already listed, and lists the pages not yet there.
void merge_web_search_results(JsonArray& list, const JsonArray& fresh) {
  enrich_web_search_results(list, fresh);
  // Gathered from the list as it stands after enrichment, so a page already listed is not appended
  // again.
  std::set<std::string, std::less<>> urls;
  for (const Json& entry : list) {
    if (const auto url = JsonView(entry)["url"].string()) urls.emplace(*url);
  }
  for (const Json& entry : fresh) {
    const auto url = JsonView(entry)["url"].string();
    // The insertion is both test and record: a list of A merged with fresh A, B, B ends as A, B.
    // Entries without a text url are not appended.
    if (url && urls.emplace(*url).second) list.push_back(entry);
  }
}

}  // namespace

// Runs for every sighting of a call, so it must give the same verdict for an id it has met before.
// With max_uses 1 and calls a, b, c: a is Registered and requests_ becomes 1; b finds 1 >= 1 and
// becomes over_limit_ with an error; c is Ignored and enters seen_ but not order_. requests_
// therefore counts only calls within the limit.
ResponsesWebSearch::Registration ResponsesWebSearch::register_call(const std::string& id, JsonView item) {
  if (seen_.contains(id)) {
    if (over_limit_ == id) return Registration::FirstBeyondLimit;
    // An id that was seen but is missing from order_ was dropped on its first sighting, and stays
    // dropped.
    if (std::ranges::find(order_, id) == order_.end()) return Registration::Ignored;
  } else {
    seen_.insert(id);
    if (max_uses_ && requests_ >= *max_uses_) {
      // Only the first call beyond the limit shows, with the error; any further one is dropped.
      if (over_limit_) return Registration::Ignored;
      over_limit_ = id;
      order_.push_back(id);
      errors_[id] = max_uses_exceeded_error();
      return Registration::FirstBeyondLimit;
    }
    ++requests_;
    order_.push_back(id);
  }
  // The index operator creates an entry even when the item lists no pages, so finish_results meets
  // every registered call in results_.
  merge_web_search_results(results_[id], web_search_call_results(item));
  if (auto error = web_search_call_error(item)) {
    errors_[id] = std::move(*error);
  } else {
    // The latest sighting decides: a call that failed earlier and now shows no error counts as
    // successful again. The limit error is not reached here, since that call returns above.
    errors_.erase(id);
  }
  return Registration::Registered;
}

std::optional<std::uint32_t> ResponsesWebSearch::find_block(JsonView event, JsonView item) const {
  // The item id is tried before the output position, and the first key that is known decides.
  for (const std::string& key : call_keys(event, item)) {
    if (const auto found = block_by_key_.find(key); found != block_by_key_.end()) return found->second;
  }
  return std::nullopt;
}

void ResponsesWebSearch::bind(const std::string& id, std::uint32_t index, AnthropicEventWriter& writer) {
  // Both directions are kept: by call, so that a later event reuses the block, and by block, so
  // that an event without an id recovers the name given earlier. Binding the same pair again
  // changes nothing, and the result index is reserved only once.
  block_by_call_[id] = index;
  call_by_block_[index] = id;
  // The result's index comes right after its call's, before any later block takes one.
  if (!result_block_.contains(id)) result_block_[id] = writer.allocate_index();
}

void ResponsesWebSearch::start_block(const std::string& id, std::uint32_t index, AnthropicEventWriter& writer,
                                     std::string& out) {
  if (writer.is_open(index)) return;
  // The block opens with an empty input; the real one follows as a delta from send_input.
  writer.start_block(out, index,
                     JsonObject{{"type", "server_tool_use"},
                                {"id", id},
                                {"name", tool_name_},
                                {"input", JsonObject()},
                                {"caller", JsonObject{{"type", "direct"}}}});
}

void ResponsesWebSearch::send_input(const std::string& id, std::uint32_t index, std::string_view input,
                                    AnthropicEventWriter& writer, std::string& out) {
  writer.delta(out, index, "input_json_delta", "partial_json", input);
  writer.stop_block(out, index);
  completed_.insert(id);
}

ResponsesWebSearch::Outcome ResponsesWebSearch::item_added(JsonView event, JsonView item,
                                                           AnthropicEventWriter& writer, std::string& out) {
  const auto known = find_block(event, item);
  const std::uint32_t index = known ? *known : writer.allocate_index();
  // Keys are stored before registration, so even an ignored call keeps its index and a repeated
  // event does not take another.
  for (std::string& key : call_keys(event, item)) block_by_key_[std::move(key)] = index;
  std::string id;
  if (const auto bound = call_by_block_.find(index); bound != call_by_block_.end()) {
    id = bound->second;
  } else {
    id = own_call_id(event, item).value_or(fmt::format("ws_stream_{}", index));
  }
  const Registration registration = register_call(id, item);
  if (registration == Registration::Ignored) return Outcome::Continue;
  bind(id, index, writer);
  start_block(id, index, writer, out);
  if (registration == Registration::Registered) return Outcome::Continue;
  // The call beyond the limit gets an empty input and ends at once, without waiting for its done
  // event.
  send_input(id, index, "{}", writer, out);
  return Outcome::BeyondLimit;
}

ResponsesWebSearch::Outcome ResponsesWebSearch::item_done(JsonView event, JsonView item,
                                                          AnthropicEventWriter& writer, std::string& out) {
  const auto known = find_block(event, item);
  std::string id;
  if (const auto bound = known ? call_by_block_.find(*known) : call_by_block_.end();
      bound != call_by_block_.end()) {
    id = bound->second;
  } else {
    id = own_call_id(event, item).value_or(fmt::format("ws_stream_{}", known.value_or(writer.next_index())));
  }
  const Registration registration = register_call(id, item);
  // A repeated done event has by now merged its results in register_call, but must not write the
  // input and the block end twice.
  if (registration == Registration::Ignored || completed_.contains(id)) return Outcome::Continue;
  std::uint32_t index;
  // The block bound to the call goes before the one found by key, and the keys of this event are
  // then pointed at it.
  if (const auto bound = block_by_call_.find(id); bound != block_by_call_.end()) {
    index = bound->second;
  } else {
    index = known ? *known : writer.allocate_index();
  }
  for (std::string& key : call_keys(event, item)) block_by_key_[std::move(key)] = index;
  bind(id, index, writer);
  start_block(id, index, writer, out);
  send_input(id, index, write_json(web_search_call_input(item)), writer, out);
  return registration == Registration::FirstBeyondLimit ? Outcome::BeyondLimit : Outcome::Continue;
}

void ResponsesWebSearch::note_citations(JsonView message_item) {
  for (Json& entry : cited_sources_of_item(message_item)) {
    if (source_urls_.emplace(JsonView(entry)["url"].text()).second) sources_.push_back(std::move(entry));
  }
}

bool ResponsesWebSearch::walk_terminal_output(JsonView output, AnthropicEventWriter& writer,
                                              std::string& out) {
  // Starts from the pages noted during the stream. source_urls_ keeps their URLs, so the same
  // citation met again in the final output is not added twice.
  JsonArray citations = std::exchange(sources_, JsonArray());
  bool stopped = false;
  std::size_t position = 0;
  for (const Json& value : output.items()) {
    const JsonView item(value);
    if (item["type"] == "web_search_call") {
      // position counts every output item, messages included, to match the output_index the stream
      // keys were made from.
      const auto found = block_by_key_.find(fmt::format("web-search:out:{}", position));
      const auto known = found == block_by_key_.end() ? std::nullopt : std::optional(found->second);
      std::string id;
      if (const auto bound = known ? call_by_block_.find(*known) : call_by_block_.end();
          bound != call_by_block_.end()) {
        id = bound->second;
      } else if (!item["id"].text().empty()) {
        id = item["id"].text();
      } else {
        // A call at position 3 with no id and no known block becomes "ws_terminal_3".
        id = known ? fmt::format("ws_stream_{}", *known) : fmt::format("ws_terminal_{}", position);
      }
      const Registration registration = register_call(id, item);
      if (registration != Registration::Ignored) {
        // A call already completed in the stream only has its results refreshed by the
        // registration above; its block is not written again.
        if (!completed_.contains(id)) {
          std::uint32_t index;
          if (const auto bound = block_by_call_.find(id); bound != block_by_call_.end()) {
            index = bound->second;
          } else {
            index = known ? *known : writer.allocate_index();
          }
          bind(id, index, writer);
          start_block(id, index, writer, out);
          send_input(id, index, write_json(web_search_call_input(item)), writer, out);
        }
        if (registration == Registration::FirstBeyondLimit) {
          stopped = true;
          break;
        }
      }
    }
    for (Json& entry : cited_sources_of_item(item)) {
      if (source_urls_.emplace(JsonView(entry)["url"].text()).second) citations.push_back(std::move(entry));
    }
    ++position;
  }
  // Stopping at the limit discards all citations, those noted during the stream too.
  terminal_citations_ = stopped ? JsonArray() : std::move(citations);
  return stopped;
}

void ResponsesWebSearch::finish_results(AnthropicEventWriter& writer, std::string& out) {
  const JsonArray citations = std::exchange(terminal_citations_, JsonArray());
  std::set<std::string, std::less<>> found_urls;
  for (auto& [id, results] : results_) {
    // Pages listed only by a failed call do not count as found, so a citation of one is still left
    // over for a successful call.
    if (errors_.contains(id)) continue;
    enrich_web_search_results(results, citations);
    for (const Json& entry : results) {
      if (const auto url = JsonView(entry)["url"].string()) found_urls.emplace(*url);
    }
  }
  // Pages the answer cites that no search listed go to the last search that succeeded, and only there.
  JsonArray leftover;
  for (const Json& entry : citations) {
    const auto url = JsonView(entry)["url"].string();
    if (url && !found_urls.contains(*url)) leftover.push_back(entry);
  }
  // With calls a, b, c where c failed, b takes the leftover pages. If every call failed, they are
  // dropped.
  for (auto id = order_.rbegin(); id != order_.rend(); ++id) {
    if (errors_.contains(*id)) continue;
    merge_web_search_results(results_[*id], leftover);
    break;
  }
  // A call whose done event never came ends with an empty input.
  for (const std::string& id : order_) {
    if (completed_.contains(id)) continue;
    if (const auto bound = block_by_call_.find(id);
        bound != block_by_call_.end() && writer.is_open(bound->second)) {
      send_input(id, bound->second, "{}", writer, out);
    }
    completed_.insert(id);
  }
  // Comes last because the contents are copied from results_, which the steps above still change.
  send_result_blocks(writer, out);
}

void ResponsesWebSearch::close_after_limit(AnthropicEventWriter& writer, std::string& out) {
  if (over_limit_) completed_.insert(*over_limit_);
  close_open_blocks(writer, out);
  send_result_blocks(writer, out);
}

void ResponsesWebSearch::close_open_blocks(AnthropicEventWriter& writer, std::string& out) {
  // Entries stay in call_by_block_ after a call completes, so this also reaches blocks that have
  // already ended.
  for (const auto& [index, id] : call_by_block_) writer.stop_block(out, index);
}

void ResponsesWebSearch::send_result_blocks(AnthropicEventWriter& writer, std::string& out) {
  for (const std::string& id : order_) {
    const auto reserved = result_block_.find(id);
    const std::uint32_t index = reserved != result_block_.end() ? reserved->second : writer.allocate_index();
    Json content;
    // An error takes precedence over pages stored by an earlier sighting of the same call.
    if (const auto error = errors_.find(id); error != errors_.end()) {
      content = error->second;
    } else if (const auto results = results_.find(id); results != results_.end()) {
      content = results->second;
    } else {
      content = JsonArray();
    }
    writer.start_block(out, index,
                       JsonObject{{"type", "web_search_tool_result"},
                                  {"tool_use_id", id},
                                  {"content", std::move(content)},
                                  {"caller", JsonObject{{"type", "direct"}}}});
    writer.stop_block(out, index);
  }
}

}  // namespace quilvane
