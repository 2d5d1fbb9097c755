/*
 * Gathers text deltas, done texts and citations from Responses stream events into parts and tracks
 * how much of each part has gone out. An event gives keys, the keys find or open a row in parts_,
 * and the text or citation is stored there; current_ is the open row that keyless events write to.
 * release_all sends what is held so far, while settle and take_citations compare a finished part
 * with what was held or sent, so that repeated content can be left out. Rows are marked merged or
 * released but not erased, so a row number stays valid while parts_ grows.
 */
#include "convert/responses_held_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.h"
#include "convert/citations.h"

namespace quilvane {
namespace {

// UTF-8 continuation bytes look like 10xxxxxx, so leaving them out counts characters: "é" is the
// bytes C3 A9 and counts as one. Annotation offsets are in these characters, while released_len
// and text.size() are in bytes; the two must not be mixed.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

// The text itself, a blank line and the list of sources; either alone when the other is empty.
std::optional<std::string> joined(std::string text, std::string_view sources) {
  if (!text.empty() && !sources.empty()) return text.append("\n\n").append(sources);
  if (!text.empty()) return text;
  if (!sources.empty()) return std::string(sources);
  // None, rather than an empty string, tells release and settle that there is no block to send.
  return std::nullopt;
}

bool contains_value(const JsonArray& values, const Json& value) {
  return std::ranges::find(values, value) != values.end();
}

}  // namespace

// Output index 2, item id "msg_1" and content index 0 give "part:out:2:0" and "part:msg_1:0". A
// missing index or id leaves its key unset, so a part may be known by one name first and gain the
// other through register_keys.
ResponsesPartKeys part_keys_of(std::optional<std::uint64_t> output_index,
                               std::optional<std::string_view> item_id, std::size_t content_index) {
  ResponsesPartKeys keys;
  if (output_index) keys.output = fmt::format("part:out:{}:{}", *output_index, content_index);
  if (item_id) keys.item = fmt::format("part:{}:{}", *item_id, content_index);
  return keys;
}

ResponsesPartKeys part_keys_of_event(JsonView event) {
  const auto content = event["content_index"].u64();
  // Without a content index neither name can tell which part is meant, so the event counts as
  // keyless even when it has an item id.
  if (!content) return {};
  return part_keys_of(event["output_index"].u64(), event["item_id"].string(), *content);
}

bool ResponsesHeldText::Part::holds_unreleased() const {
  // A part whose text has all gone out still holds something while one of its citations is unsent.
  return released_len < text.size() || !std::ranges::all_of(annotations, &Annotation::released);
}

std::optional<std::size_t> ResponsesHeldText::last_listing(std::vector<std::string> Part::* list,
                                                           const std::string& key) const {
  // Searches from the newest row, so a key listed by several parts names the latest. The test
  // comes before the decrement takes effect, which ends the loop after row 0 and skips an empty
  // parts_ without wrapping the unsigned counter.
  for (std::size_t row = parts_.size(); row-- > 0;) {
    const Part& part = parts_[row];
    if (!part.merged && std::ranges::find(part.*list, key) != (part.*list).end()) return row;
  }
  return std::nullopt;
}

std::optional<std::size_t> ResponsesHeldText::find(const ResponsesPartKeys& keys, bool* conflict) {
  if (conflict) *conflict = false;
  const auto by_output = keys.output ? last_listing(&Part::output_keys, *keys.output) : std::nullopt;
  const auto by_item = keys.item ? last_listing(&Part::item_keys, *keys.item) : std::nullopt;
  // An empty list contradicts nothing, since the part may simply not have learned that name yet. A
  // part listing "part:a:0" does contradict an event with the same output key but item key
  // "part:b:0".
  const auto lacks = [](const std::vector<std::string>& list, const std::string& key) {
    return !list.empty() && std::ranges::find(list, key) == list.end();
  };
  if (keys.output && keys.item &&
      ((by_output && lacks(parts_[*by_output].item_keys, *keys.item)) ||
       (by_item && lacks(parts_[*by_item].output_keys, *keys.output)))) {
    if (conflict) *conflict = true;
    return std::nullopt;
  }
  if (!by_output) return by_item;
  if (!by_item || *by_item == *by_output) return by_output;
  // Each key found a different part and neither contradicts the other, so both rows are the same
  // part. The lower row survives, which keeps the order in which parts began. A lookup can
  // therefore change parts_ and current_.
  return merge(std::min(*by_output, *by_item), std::max(*by_output, *by_item));
}

// One part known by two names: the later is folded into the earlier, keeping what went out of either.
std::size_t ResponsesHeldText::merge(std::size_t earlier, std::size_t later) {
  Part& into = parts_[earlier];
  Part& from = parts_[later];
  const std::string_view first = into.text;
  const std::string_view second = from.text;
  std::string combined;
  bool concatenated = false;
  // Two streamed texts are successive pieces and are joined even if they look alike. Otherwise one
  // may be a full snapshot of the other, so the text that contains the other wins, and unrelated
  // texts are joined in row order.
  if (into.streamed && from.streamed) {
    combined = std::string(first).append(second);
    concatenated = !second.empty();
  } else if (first.empty() || second.find(first) != std::string_view::npos) {
    combined = second;
  } else if (second.empty() || first.find(second) != std::string_view::npos) {
    combined = first;
  } else {
    combined = std::string(first).append(second);
    concatenated = true;
  }
  // What went out must stay the start of the text; the longest released prefix that still is counts.
  std::size_t released = 0;
  std::vector<std::string> candidates{
      std::string(first.substr(0, std::min(into.released_len, first.size()))),
      std::string(second.substr(0, std::min(from.released_len, second.size())))};
  // With "Hello " fully sent from the first and "world" from the second, the third candidate is
  // "Hello world", so released becomes 11 and not 6.
  if (concatenated && into.released_len >= first.size())
    candidates.push_back(std::string(first).append(candidates[1]));
  for (const std::string& prefix : candidates) {
    if (!prefix.empty() && combined.starts_with(prefix)) released = std::max(released, prefix.size());
  }
  const std::size_t chars = char_count(combined);
  // Equal citations become one, and it counts as sent if either copy was. The others are placed at
  // the end of the combined text, which keeps the offsets in rising order for add_annotation.
  for (const Annotation& annotation : from.annotations) {
    const auto same = std::ranges::find_if(
        into.annotations, [&](const Annotation& held) { return held.value == annotation.value; });
    if (same != into.annotations.end()) {
      same->released = same->released || annotation.released;
    } else {
      into.annotations.push_back({annotation.value, chars, annotation.released});
    }
  }
  for (const std::string& key : from.output_keys) {
    if (std::ranges::find(into.output_keys, key) == into.output_keys.end()) into.output_keys.push_back(key);
  }
  for (const std::string& key : from.item_keys) {
    if (std::ranges::find(into.item_keys, key) == into.item_keys.end()) into.item_keys.push_back(key);
  }
  into.unkeyed = into.unkeyed || from.unkeyed;
  into.streamed = into.streamed || from.streamed;
  into.annotation_released = std::ranges::any_of(into.annotations, &Annotation::released);
  // The views first and second point into the two old texts, so this assignment has to come after
  // their last use.
  into.text = std::move(combined);
  into.chars = chars;
  into.released_len = released;
  // The emptied role is only flagged: erasing the row would shift the later ones and break the row
  // numbers held in current_ and by callers.
  from.merged = true;
  from.released_len = from.text.size();
  if (current_ == later) current_ = earlier;
  // Keys that came from the other part now name text that has partly gone out, so they must count
  // as released too.
  if (into.released_any()) mark_keys_released(into);
  return earlier;
}

void ResponsesHeldText::mark_keys_released(const Part& part) {
  for (const auto* list : {&part.output_keys, &part.item_keys}) {
    for (const std::string& key : *list) released_keys_.insert(key);
  }
}

void ResponsesHeldText::register_keys(std::size_t row, const ResponsesPartKeys& keys) {
  Part& part = parts_[row];
  if (part.merged) return;
  const auto add = [&](std::vector<std::string>& list, const std::optional<std::string>& key) {
    if (!key) return;
    if (std::ranges::find(list, *key) == list.end()) list.push_back(*key);
    // A name learned after the part began to go out is marked at once, because was_released looks
    // at the key set and not at the parts.
    if (part.released_any()) released_keys_.insert(*key);
  };
  add(part.output_keys, keys.output);
  add(part.item_keys, keys.item);
}

std::optional<std::size_t> ResponsesHeldText::find_or_create(const ResponsesPartKeys& keys) {
  bool conflict = false;
  std::optional<std::size_t> row = find(keys, &conflict);
  // None here means the event contradicts a known part; callers then drop it rather than write to
  // the wrong text.
  if (conflict) return std::nullopt;
  if (!row && current_ && !parts_[*current_].merged) {
    // The part being written takes keys it does not contradict.
    const Part& part = parts_[*current_];
    const auto lists = [](const std::vector<std::string>& list, const std::optional<std::string>& key) {
      return key && std::ranges::find(list, *key) != list.end();
    };
    bool accepts;
    // A part opened without keys adopts the first ones that arrive: a keyless delta "Hel" followed
    // by a delta "lo" for "part:out:0:0" fills one part, not two. Its unkeyed flag stays set.
    if (part.output_keys.empty() && part.item_keys.empty()) {
      accepts = part.unkeyed;
    } else if (!part.output_keys.empty()) {
      accepts = keys.output ? lists(part.output_keys, keys.output) &&
                                  (!keys.item || part.item_keys.empty() || lists(part.item_keys, keys.item))
                            : lists(part.item_keys, keys.item);
    } else {
      accepts = lists(part.item_keys, keys.item);
    }
    if (accepts) row = current_;
  }
  if (!row) {
    // Growing parts_ may move every Part, so the row number is passed on and a reference taken
    // before this point must not be used after it.
    parts_.emplace_back();
    row = parts_.size() - 1;
  }
  register_keys(*row, keys);
  return row;
}

// A later text replaces the held one when it extends it, or when nothing of the part has gone out yet; one
// that the held text already extends changes nothing, and text already released is never contradicted.
void ResponsesHeldText::set_text(std::size_t row, std::string_view text) {
  Part& part = parts_[row];
  bool replace;
  // With "Hello" held and "Hel" already sent, "Hello!" replaces it, "Hel" changes nothing,
  // "Helicopter" replaces it because it keeps the sent start and is longer, and "Help" is ignored
  // as shorter. An empty text cannot erase a held one.
  if (text.starts_with(part.text)) {
    replace = true;
  } else if (std::string_view(part.text).starts_with(text)) {
    replace = false;
  } else if (part.released_len == 0) {
    replace = true;
  } else {
    const std::string_view released = std::string_view(part.text).substr(0, part.released_len);
    replace = text.starts_with(released) && text.size() > part.text.size();
  }
  if (!replace) return;
  part.text = text;
  part.chars = char_count(text);
}

// The offset is the number of characters held when the citation arrives. The same citation at the
// same offset is dropped, but after more text it is stored again with the larger offset.
void ResponsesHeldText::add_annotation(std::size_t row, const Json& annotation) {
  Part& part = parts_[row];
  const std::size_t offset = part.chars;
  // Offsets only grow, so an equal annotation at this offset can only be among the last ones.
  for (auto held = part.annotations.rbegin(); held != part.annotations.rend() && held->char_offset == offset;
       ++held) {
    if (held->value == annotation) return;
  }
  part.annotations.push_back({annotation, offset, false});
}

// The annotations of a finished part repeat those that came as events; only new ones are added.
void ResponsesHeldText::add_part_annotations(std::size_t row, JsonView part) {
  if (part["annotations"].items().empty()) return;
  // Compared by their JSON text whatever the offset, unlike in add_annotation, because a finished
  // part lists its citations after all the text is in. Inserting as it goes also drops repeats
  // within the list.
  std::set<std::string, std::less<>> known;
  for (const Annotation& held : parts_[row].annotations) known.insert(write_json(held.value));
  for (const Json& annotation : part["annotations"].items()) {
    if (known.insert(write_json(annotation)).second) add_annotation(row, annotation);
  }
}

void ResponsesHeldText::delta(JsonView event, std::string_view delta) {
  // An empty delta must not open a part.
  if (delta.empty()) return;
  const ResponsesPartKeys keys = part_keys_of_event(event);
  std::size_t row;
  if (!keys.any()) {
    if (!current_) {
      parts_.push_back(Part{.unkeyed = true});
      current_ = parts_.size() - 1;
    }
    row = *current_;
  } else {
    const auto found = find_or_create(keys);
    if (!found) return;
    row = *found;
  }
  parts_[row].text.append(delta);
  // Adding up the counts is right even when a character is split between two deltas: its lead byte
  // counts once and the continuation bytes count nothing.
  parts_[row].chars += char_count(delta);
  // merge relies on this flag to tell pieces of text from snapshots of the whole.
  parts_[row].streamed = true;
  current_ = row;
}

void ResponsesHeldText::part_added(JsonView event, JsonView part) {
  const ResponsesPartKeys keys = part_keys_of_event(event);
  // An open part that has text is closed first, so find_or_create cannot give it the new part's
  // keys. One still empty stays open and may adopt them.
  if (current_ && !parts_[*current_].text.empty()) current_.reset();
  std::size_t row;
  if (keys.any()) {
    const auto found = find_or_create(keys);
    if (!found) return;
    row = *found;
  } else {
    parts_.push_back(Part{.unkeyed = true});
    row = parts_.size() - 1;
  }
  if (const auto text = part["text"].string(); text && !text->empty()) set_text(row, *text);
  add_part_annotations(row, part);
  current_ = row;
}

void ResponsesHeldText::part_done(JsonView event, JsonView part) {
  const ResponsesPartKeys keys = part_keys_of_event(event);
  // A keyless event with no open part stores nothing here; text_done goes on to closing_row, which
  // can still find or open one.
  std::optional<std::size_t> row = keys.any() ? find_or_create(keys) : current_;
  if (row) {
    if (const auto text = part["text"].string(); text && !text->empty()) set_text(*row, *text);
    add_part_annotations(*row, part);
  }
  current_.reset();
}

std::optional<std::size_t> ResponsesHeldText::closing_row(const ResponsesPartKeys& keys) {
  if (keys.any()) return find_or_create(keys);
  if (current_) return current_;
  // A done event closes its part, so a keyless citation or text that follows would find none open;
  // the last row takes it if it began keyless.
  if (!parts_.empty() && parts_.back().unkeyed && !parts_.back().merged) return parts_.size() - 1;
  parts_.push_back(Part{.unkeyed = true});
  current_ = parts_.size() - 1;
  return current_;
}

void ResponsesHeldText::text_done(JsonView event) {
  // This closes the open part, so a keyless event may reach its row again through the fallback in
  // closing_row. The event's own text and citations are then added on top.
  if (event["part"].is_object()) part_done(event, event["part"]);
  const auto row = closing_row(part_keys_of_event(event));
  if (!row) return;
  if (const auto text = event["text"].string(); text && !text->empty()) set_text(*row, *text);
  if (event["annotation"].exists()) add_annotation(*row, *event["annotation"].get());
  for (const Json& annotation : event["annotations"].items()) add_annotation(*row, annotation);
  current_.reset();
}

// The part is left open, unlike in text_done, because more text may follow a citation.
void ResponsesHeldText::annotation(JsonView event, const Json& annotation) {
  const auto row = closing_row(part_keys_of_event(event));
  if (!row) return;
  add_annotation(*row, annotation);
}

// What the part has not yet sent: on its first release the text with its citations rendered in place;
// later only the new text, with the new citations listed after it.
std::optional<std::string> ResponsesHeldText::release(std::size_t row) {
  Part& part = parts_[row];
  if (part.merged) return std::nullopt;
  // Has to be read before the loop and the update of released_len below, which make released_any
  // true.
  const bool first = !part.released_any();
  std::string rest = part.text.size() > part.released_len ? part.text.substr(part.released_len) : "";
  JsonArray fresh;
  for (Annotation& annotation : part.annotations) {
    if (annotation.released) continue;
    annotation.released = true;
    fresh.push_back(annotation.value);
    // Keyless citations and text are also remembered apart from their part, because settle may
    // later meet the same content under keys that no part lists. The raw text is stored, not the
    // rendered one, so that it can be compared with a final text.
    if (part.unkeyed) released_unkeyed_annotations_.push_back(annotation.value);
  }
  part.released_len = std::max(part.released_len, part.text.size());
  mark_keys_released(part);
  if (!fresh.empty()) part.annotation_released = true;
  if (part.unkeyed) released_unkeyed_text_ += rest;
  if (rest.empty() && fresh.empty()) return std::nullopt;
  // On a first release rest is the whole text, so citations can be rendered in place. Later it is
  // only a tail, or empty, and the citations follow as a list after a blank line.
  if (first && !rest.empty()) return render_url_citations(rest, fresh);
  return joined(std::move(rest), render_url_citations("", fresh));
}

std::vector<std::string> ResponsesHeldText::release_all() {
  std::vector<std::string> texts;
  for (std::size_t row = 0; row < parts_.size(); ++row) {
    if (auto text = release(row)) texts.push_back(std::move(*text));
  }
  // Keyless text that comes after this starts a new part instead of growing one already sent.
  current_.reset();
  return texts;
}

bool ResponsesHeldText::was_released(const ResponsesPartKeys& keys) const {
  return (keys.output && released_keys_.contains(*keys.output)) ||
         (keys.item && released_keys_.contains(*keys.item));
}

// Tries in turn the part its keys name, keyless text already sent, and keyless text still held; if
// none covers the part, the whole text goes out. Conflicting keys send nothing.
std::vector<std::string> ResponsesHeldText::settle(const ResponsesPartKeys& keys, std::string_view text,
                                                   JsonView part) {
  std::vector<std::string> texts;
  const auto release_into = [&](std::size_t row) {
    if (auto released = release(row)) texts.push_back(std::move(*released));
  };
  bool conflict = false;
  const std::optional<std::size_t> row = find(keys, &conflict);
  if (conflict) return texts;
  if (row && parts_[*row].holds_unreleased()) {
    const Part& held = parts_[*row];
    const bool agree =
        held.text.empty() || text.starts_with(held.text) || std::string_view(held.text).starts_with(text);
    if (agree) {
      register_keys(*row, keys);
      set_text(*row, text);
      add_part_annotations(*row, part);
      release_into(*row);
      return texts;
    }
  }
  // Keyless text that went out already may be the start of this part, or the whole of it.
  if (!row && !released_unkeyed_text_.empty()) {
    JsonArray fresh;
    for (const Json& annotation : part["annotations"].items()) {
      if (!contains_value(released_unkeyed_annotations_, annotation)) fresh.push_back(annotation);
    }
    std::optional<std::string> rest;
    // The final text may cover just the first of what went out: after "Hello world", a part "Hello
    // " sends no text and leaves "world" to be matched by the next part.
    if (std::string_view(released_unkeyed_text_).starts_with(text)) {
      released_unkeyed_text_.erase(0, text.size());
      rest = "";
    } else if (text.starts_with(released_unkeyed_text_)) {
      rest = std::string(text.substr(released_unkeyed_text_.size()));
      released_unkeyed_text_.clear();
      // The remainder may itself be held in a keyless part. With "Hel" sent, "lo" held and "Hello"
      // final, rest is "lo"; the held part is used up here, so release_all does not send it again.
      if (keys.any()) {
        for (Json& annotation : match_next_unkeyed_part(*rest))
          if (!contains_value(fresh, annotation)) fresh.push_back(std::move(annotation));
      }
    }
    if (rest) {
      // Records the full text, not just rest, so that a later repeat under these keys finds a part
      // with nothing left to send.
      record_released(keys, text, part);
      if (auto out = joined(std::move(*rest), render_url_citations("", fresh)))
        texts.push_back(std::move(*out));
      return texts;
    }
  }
  // For a part already sent as "Hello", a final "Hello" releases nothing and "Hello there"
  // releases " there".
  if (row) {
    register_keys(*row, keys);
    set_text(*row, text);
    add_part_annotations(*row, part);
    release_into(*row);
    return texts;
  }
  if (was_released(keys)) return texts;
  JsonArray annotations;
  if (const JsonArray* own = part["annotations"].array()) annotations = *own;
  if (keys.any()) {
    for (Json& annotation : match_next_unkeyed_part(text))
      if (!contains_value(annotations, annotation)) annotations.push_back(std::move(annotation));
  }
  texts.push_back(render_url_citations(text, annotations));
  record_released(keys, text, part);
  return texts;
}

void ResponsesHeldText::mark_released(std::size_t row) {
  Part& part = parts_[row];
  if (part.merged) return;
  part.released_len = part.text.size();
  for (Annotation& annotation : part.annotations) annotation.released = true;
  part.annotation_released = !part.annotations.empty();
  mark_keys_released(part);
  // Closing the part keeps later keyless text from being appended to one that counts as sent.
  if (current_ == row) current_.reset();
}

JsonArray ResponsesHeldText::match_next_unkeyed_part(std::string_view text) {
  JsonArray taken;
  // Takes the first row that fits, as final parts are matched in stream order. A part that has
  // adopted keys is left out, since find can reach it by name.
  const auto found = std::ranges::find_if(parts_, [](const Part& part) {
    return !part.merged && part.holds_unreleased() && part.unkeyed && !part.text.empty() &&
           part.output_keys.empty() && part.item_keys.empty();
  });
  if (found == parts_.end()) return taken;
  const std::size_t row = static_cast<std::size_t>(found - parts_.begin());
  Part& part = *found;
  // With "Hello world" held and "Hello " final, the boundary is 6: a citation at offset 6 is
  // taken, and one at 11 stays with "world" at offset 5.
  const auto take_up_to = [&](std::size_t chars, bool all) {
    std::vector<Annotation> kept;
    for (Annotation& annotation : part.annotations) {
      if (all || annotation.char_offset <= chars) {
        if (!contains_value(taken, annotation.value)) taken.push_back(annotation.value);
      } else {
        annotation.char_offset -= chars;
        kept.push_back(std::move(annotation));
      }
    }
    part.annotations = std::move(kept);
  };
  if (std::string_view(part.text).starts_with(text)) {
    const bool whole = part.text.size() == text.size();
    const std::size_t chars = char_count(text);
    take_up_to(chars, whole);
    part.text.erase(0, text.size());
    part.chars = char_count(part.text);
    // The sent length is in bytes from the start of the text, so it moves back by the bytes just
    // removed, and stops at 0.
    part.released_len = part.released_len > text.size() ? part.released_len - text.size() : 0;
    if (whole) mark_released(row);
  } else if (text.starts_with(part.text)) {
    take_up_to(0, true);
    part.text.clear();
    part.chars = 0;
    mark_released(row);
  } else {
    log::warn(
        "[Claude/Responses] Terminal text did not match the next unkeyed buffered part; preferring the "
        "terminal snapshot");
    // The held text and its citations are given up, and nothing is returned for the caller to add.
    mark_released(row);
  }
  return taken;
}

// A finished part that went out whole, so that its repetition in the final response sends nothing.
void ResponsesHeldText::record_released(const ResponsesPartKeys& keys, std::string_view text, JsonView part) {
  // Without keys no later event could find the row.
  if (!keys.any()) return;
  parts_.push_back(Part{.text = std::string(text), .chars = char_count(text), .released_len = text.size()});
  const std::size_t row = parts_.size() - 1;
  for (const Json& annotation : part["annotations"].items())
    parts_[row].annotations.push_back({annotation, 0, true});
  parts_[row].annotation_released = !parts_[row].annotations.empty();
  register_keys(row, keys);
  // register_keys marks keys only for a part with sent text or citations, so a part finished with
  // empty text and no citations needs this call.
  mark_keys_released(parts_[row]);
}

// The text is counted as sent but not returned. The final part's citations come first, then held
// ones not among them, without repeats. If the keys conflict, only the part's own citations are
// returned and nothing is remembered.
JsonArray ResponsesHeldText::take_citations(const ResponsesPartKeys& keys, JsonView part) {
  JsonArray citations;
  bool conflict = false;
  std::optional<std::size_t> row = find(keys, &conflict);
  if (!row && keys.any() && !conflict) {
    // Remembered, so that the final response repeating the part lists nothing again.
    parts_.emplace_back();
    row = parts_.size() - 1;
  }
  const auto released_before = [&](const Json& annotation) {
    return row && std::ranges::any_of(parts_[*row].annotations, [&](const Annotation& held) {
             return held.released && held.value == annotation;
           });
  };
  for (const Json& annotation : part["annotations"].items()) {
    if (!released_before(annotation) && !contains_value(citations, annotation))
      citations.push_back(annotation);
  }
  if (!row) return citations;
  Part& held = parts_[*row];
  for (Annotation& annotation : held.annotations) {
    if (!annotation.released && !contains_value(citations, annotation.value))
      citations.push_back(annotation.value);
    annotation.released = true;
  }
  // The held citations were all marked just above, so this adds only those that came from the
  // final part alone.
  for (const Json& annotation : citations) {
    if (!released_before(annotation)) held.annotations.push_back({annotation, 0, true});
  }
  held.released_len = held.text.size();
  held.annotation_released = !held.annotations.empty();
  register_keys(*row, keys);
  mark_keys_released(held);
  return citations;
}

}  // namespace quilvane
