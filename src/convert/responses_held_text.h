// Output text held back while a hosted web search runs: its deltas, done texts and URL citations wait here
// and go to the client later as whole text blocks, with the citations rendered into the text as Markdown.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace quilvane {

/// The two keys a content part of a Responses stream may be known by: its output position with the
/// content index, and its item id with the content index.
struct ResponsesPartKeys {
  std::optional<std::string> output;
  std::optional<std::string> item;

  bool any() const { return output || item; }
};
ResponsesPartKeys part_keys_of_event(JsonView event);
ResponsesPartKeys part_keys_of(std::optional<std::uint64_t> output_index,
                               std::optional<std::string_view> item_id, std::size_t content_index);

class ResponsesHeldText {
 public:
  void delta(JsonView event, std::string_view delta);
  void part_added(JsonView event, JsonView part);
  void part_done(JsonView event, JsonView part);
  void text_done(JsonView event);
  void annotation(JsonView event, const Json& annotation);

  /// Everything not yet released, one text per part in the order the parts began.
  std::vector<std::string> release_all();
  /// A part of a finished message item: releases what the held part for its keys still has, with the
  /// final text `text` taking the place of a shorter held one; a part nothing was held for goes out whole.
  std::vector<std::string> settle(const ResponsesPartKeys& keys, std::string_view text, JsonView part);
  /// For a part that was streamed before text was held: the held citations for its keys, and those of
  /// `part`, that have not gone out yet; the part then counts as released.
  JsonArray take_citations(const ResponsesPartKeys& keys, JsonView part);

 private:
  struct Annotation {
    Json value;
    std::size_t char_offset = 0;
    bool released = false;
  };
  struct Part {
    std::string text;
    std::size_t chars = 0;  // characters of `text`, kept as it grows, for annotation offsets
    std::vector<Annotation> annotations;
    std::vector<std::string> output_keys;
    std::vector<std::string> item_keys;
    std::size_t released_len = 0;
    bool unkeyed = false;
    bool streamed = false;  // took delta text
    bool merged = false;    // folded into an earlier part; never found or released again
    bool annotation_released = false;
    bool released_any() const { return released_len > 0 || annotation_released; }
    bool holds_unreleased() const;
  };

  /// The part the keys name, folding two parts into one when each key names another; none when the keys
  /// contradict a part, for then the event cannot be placed.
  std::optional<std::size_t> find(const ResponsesPartKeys& keys, bool* conflict = nullptr);
  std::optional<std::size_t> last_listing(std::vector<std::string> Part::* list,
                                          const std::string& key) const;
  std::size_t merge(std::size_t earlier, std::size_t later);
  std::optional<std::size_t> find_or_create(const ResponsesPartKeys& keys);
  /// The part an event that ends text or adds an annotation writes to: the one its keys name; without keys,
  /// the open part, else the last keyless part not merged away, else a new keyless part, which opens. None
  /// where the keys cannot be placed.
  std::optional<std::size_t> closing_row(const ResponsesPartKeys& keys);
  void mark_keys_released(const Part& part);
  void register_keys(std::size_t row, const ResponsesPartKeys& keys);
  void set_text(std::size_t row, std::string_view text);
  void add_annotation(std::size_t row, const Json& annotation);
  void add_part_annotations(std::size_t row, JsonView part);
  std::optional<std::string> release(std::size_t row);
  bool was_released(const ResponsesPartKeys& keys) const;
  /// Everything of the part counts as sent, without sending it.
  void mark_released(std::size_t row);
  /// A final text that names a part the held keyless text never named: the first keyless part still held
  /// is that text, or its start, and goes out with it, not after it. Gives the part's citations it covers.
  JsonArray match_next_unkeyed_part(std::string_view text);
  void record_released(const ResponsesPartKeys& keys, std::string_view text, JsonView part);

  std::vector<Part> parts_;
  std::optional<std::size_t> current_;
  std::string released_unkeyed_text_;  // all text released from keyless parts, in release order
  JsonArray released_unkeyed_annotations_;
  std::set<std::string, std::less<>> released_keys_;
};

}  // namespace quilvane
