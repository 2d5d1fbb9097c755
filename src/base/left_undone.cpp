/*
 * Gathers warnings without repeats, and draining a gatherer into a list empties it, so a second
 * drain adds only what was named since.
 */
#include "base/left_undone.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace quilvane {

namespace {

void add_once(std::vector<Warning>& names, Warning what) {
  if (std::ranges::find(names, what) == names.end()) names.push_back(std::move(what));
}

}  // namespace

void LeftUndone::name(Warning what) { add_once(names_, std::move(what)); }

// The exchange leaves an empty list behind, so the gatherer can go on being used.
std::vector<Warning> LeftUndone::take() { return std::exchange(names_, {}); }

void add_left_undone(std::vector<Warning>& names, LeftUndone& undone) {
  for (Warning& what : undone.take()) add_once(names, std::move(what));
}

void add_left_undone(std::vector<std::string>& texts, LeftUndone& undone) {
  for (const Warning& what : undone.take()) {
    std::string text = fmt::format("{}: {}", told_kind(what.kind).name, what.detail);
    // Compared as finished text, so an entry already worded the same way also counts.
    if (std::ranges::find(texts, text) == texts.end()) texts.push_back(std::move(text));
  }
}

}  // namespace quilvane
