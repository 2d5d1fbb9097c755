#include "convert/responses_held_text.h"

#include <algorithm>

#include <fmt/format.h>

#include "convert/citations.h"

namespace quilvane {
namespace {

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

// The text itself, a blank line and the list of sources; either alone when the other is empty.
std::optional<std::string> joined(std::string text, std::string_view sources) {
  if (!text.empty() && !sources.empty()) return text.append("\n\n").append(sources);
  if (!text.empty()) return text;
  if (!sources.empty()) return std::string(sources);
  return std::nullopt;
}

bool contains_value(const JsonArray& values, const Json& value) {
  return std::ranges::find(values, value) != values.end();
}

}  // namespace

ResponsesPartKeys part_keys_of(std::optional<std::uint64_t> output_index,
                               std::optional<std::string_view> item_id, std::size_t content_index) {
  ResponsesPartKeys keys;
  if (output_index) keys.output = fmt::format("part:out:{}:{}", *output_index, content_index);
  if (item_id) keys.item = fmt::format("part:{}:{}", *item_id, content_index);
  return keys;
}

ResponsesPartKeys part_keys_of_event(JsonView event) {
  const auto content = event["content_index"].u64();
  if (!content) return {};
  return part_keys_of(event["output_index"].u64(), event["item_id"].string(), *content);
}

bool ResponsesHeldText::Part::holds_unreleased() const {
  return released_len < text.size() || !std::ranges::all_of(annotations, &Annotation::released);
}

std::optional<std::size_t> ResponsesHeldText::find(const ResponsesPartKeys& keys) const {
  // The output key speaks first; the latest part that lists a key is the one it means.
  for (const auto* key : {&keys.output, &keys.item}) {
    if (!*key) continue;
    for (std::size_t row = parts_.size(); row-- > 0;) {
      if (std::ranges::find(parts_[row].keys, **key) != parts_[row].keys.end()) return row;
    }
  }
  return std::nullopt;
}

void ResponsesHeldText::register_keys(std::size_t row, const ResponsesPartKeys& keys) {
  Part& part = parts_[row];
  for (const auto* key : {&keys.output, &keys.item}) {
    if (!*key) continue;
    if (std::ranges::find(part.keys, **key) == part.keys.end()) part.keys.push_back(**key);
    if (part.released_any()) released_keys_.insert(**key);
  }
}

std::size_t ResponsesHeldText::find_or_create(const ResponsesPartKeys& keys) {
  std::optional<std::size_t> row = find(keys);
  if (!row && current_) {
    // The part being written takes keys it does not contradict.
    const Part& part = parts_[*current_];
    const bool accepts =
        part.keys.empty() ? part.unkeyed : std::ranges::any_of(part.keys, [&](const std::string& key) {
          return key == keys.output || key == keys.item;
        });
    if (accepts) row = current_;
  }
  if (!row) {
    parts_.emplace_back();
    row = parts_.size() - 1;
  }
  register_keys(*row, keys);
  return *row;
}

// A later text replaces the held one when it extends it, or when nothing of the part has gone out yet; one
// that the held text already extends changes nothing, and text already released is never contradicted.
void ResponsesHeldText::set_text(std::size_t row, std::string_view text) {
  Part& part = parts_[row];
  bool replace;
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
  std::set<std::string, std::less<>> known;
  for (const Annotation& held : parts_[row].annotations) known.insert(write_json(held.value));
  for (const Json& annotation : part["annotations"].items()) {
    if (known.insert(write_json(annotation)).second) add_annotation(row, annotation);
  }
}

void ResponsesHeldText::delta(JsonView event, std::string_view delta) {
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
    row = find_or_create(keys);
  }
  parts_[row].text.append(delta);
  parts_[row].chars += char_count(delta);
  current_ = row;
}

void ResponsesHeldText::part_added(JsonView event, JsonView part) {
  const ResponsesPartKeys keys = part_keys_of_event(event);
  if (current_ && !parts_[*current_].text.empty()) current_.reset();
  std::size_t row;
  if (keys.any()) {
    row = find_or_create(keys);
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
  std::optional<std::size_t> row = keys.any() ? std::optional(find_or_create(keys)) : current_;
  if (row) {
    if (const auto text = part["text"].string(); text && !text->empty()) set_text(*row, *text);
    add_part_annotations(*row, part);
  }
  current_.reset();
}

void ResponsesHeldText::text_done(JsonView event) {
  if (event["part"].is_object()) part_done(event, event["part"]);
  const ResponsesPartKeys keys = part_keys_of_event(event);
  std::optional<std::size_t> row = keys.any() ? std::optional(find_or_create(keys)) : current_;
  if (!row && !parts_.empty() && parts_.back().unkeyed) row = parts_.size() - 1;
  if (!row) {
    parts_.push_back(Part{.unkeyed = true});
    row = parts_.size() - 1;
  }
  if (const auto text = event["text"].string(); text && !text->empty()) set_text(*row, *text);
  if (event["annotation"].exists()) add_annotation(*row, *event["annotation"].get());
  for (const Json& annotation : event["annotations"].items()) add_annotation(*row, annotation);
  current_.reset();
}

void ResponsesHeldText::annotation(JsonView event, const Json& annotation) {
  const ResponsesPartKeys keys = part_keys_of_event(event);
  std::optional<std::size_t> row = keys.any() ? std::optional(find_or_create(keys)) : current_;
  if (!row && !parts_.empty() && parts_.back().unkeyed) row = parts_.size() - 1;
  if (!row) {
    parts_.push_back(Part{.unkeyed = true});
    row = parts_.size() - 1;
    current_ = row;
  }
  add_annotation(*row, annotation);
}

// What the part has not yet sent: on its first release the text with its citations rendered in place;
// later only the new text, with the new citations listed after it.
std::optional<std::string> ResponsesHeldText::release(std::size_t row) {
  Part& part = parts_[row];
  const bool first = !part.released_any();
  std::string rest = part.text.size() > part.released_len ? part.text.substr(part.released_len) : "";
  JsonArray fresh;
  for (Annotation& annotation : part.annotations) {
    if (annotation.released) continue;
    annotation.released = true;
    fresh.push_back(annotation.value);
    if (part.unkeyed) released_unkeyed_annotations_.push_back(annotation.value);
  }
  part.released_len = std::max(part.released_len, part.text.size());
  for (const std::string& key : part.keys) released_keys_.insert(key);
  if (!fresh.empty()) part.annotation_released = true;
  if (part.unkeyed) released_unkeyed_text_ += rest;
  if (rest.empty() && fresh.empty()) return std::nullopt;
  if (first && !rest.empty()) return render_url_citations(rest, fresh);
  return joined(std::move(rest), render_url_citations("", fresh));
}

std::vector<std::string> ResponsesHeldText::release_all() {
  std::vector<std::string> texts;
  for (std::size_t row = 0; row < parts_.size(); ++row) {
    if (auto text = release(row)) texts.push_back(std::move(*text));
  }
  current_.reset();
  return texts;
}

bool ResponsesHeldText::was_released(const ResponsesPartKeys& keys) const {
  return (keys.output && released_keys_.contains(*keys.output)) ||
         (keys.item && released_keys_.contains(*keys.item));
}

std::vector<std::string> ResponsesHeldText::settle(const ResponsesPartKeys& keys, std::string_view text,
                                                   JsonView part) {
  std::vector<std::string> texts;
  const auto release_into = [&](std::size_t row) {
    if (auto released = release(row)) texts.push_back(std::move(*released));
  };
  const std::optional<std::size_t> row = find(keys);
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
    if (std::string_view(released_unkeyed_text_).starts_with(text)) {
      released_unkeyed_text_.erase(0, text.size());
      rest = "";
    } else if (text.starts_with(released_unkeyed_text_)) {
      rest = std::string(text.substr(released_unkeyed_text_.size()));
      released_unkeyed_text_.clear();
    }
    if (rest) {
      record_released(keys, text, part);
      if (auto out = joined(std::move(*rest), render_url_citations("", fresh)))
        texts.push_back(std::move(*out));
      return texts;
    }
  }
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
  texts.push_back(render_url_citations(text, annotations));
  record_released(keys, text, part);
  return texts;
}

// A finished part that went out whole, so that its repetition in the final response sends nothing.
void ResponsesHeldText::record_released(const ResponsesPartKeys& keys, std::string_view text, JsonView part) {
  if (!keys.any()) return;
  parts_.push_back(Part{.text = std::string(text), .chars = char_count(text), .released_len = text.size()});
  const std::size_t row = parts_.size() - 1;
  for (const Json& annotation : part["annotations"].items())
    parts_[row].annotations.push_back({annotation, 0, true});
  parts_[row].annotation_released = !parts_[row].annotations.empty();
  register_keys(row, keys);
  for (const std::string& key : parts_[row].keys) released_keys_.insert(key);
}

JsonArray ResponsesHeldText::take_citations(const ResponsesPartKeys& keys, JsonView part) {
  JsonArray citations;
  std::optional<std::size_t> row = find(keys);
  if (!row && keys.any()) {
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
  for (const Json& annotation : citations) {
    if (!released_before(annotation)) held.annotations.push_back({annotation, 0, true});
  }
  held.released_len = held.text.size();
  held.annotation_released = !held.annotations.empty();
  register_keys(*row, keys);
  for (const std::string& key : held.keys) released_keys_.insert(key);
  return citations;
}

}  // namespace quilvane
