#include "base/left_undone.h"

#include <algorithm>
#include <utility>

#include "base/async.h"

namespace quilvane {

namespace {

thread_local LeftUndone* gathering = nullptr;

void add_once(std::vector<std::string>& names, std::string what) {
  if (std::ranges::find(names, what) == names.end()) names.push_back(std::move(what));
}

}  // namespace

LeftUndone::LeftUndone() : outer_(std::exchange(gathering, this)) {}

LeftUndone::~LeftUndone() {
  // A task's gatherer ends on the thread that resumed the task last, where it is the one that gathers.
  if (gathering == this) gathering = outer_;
  if (outer_) {
    for (std::string& what : names_) add_once(outer_->names_, std::move(what));
  }
}

std::vector<std::string> LeftUndone::take() { return std::exchange(names_, {}); }

LeftUndone* async_detail::current_gatherer() noexcept { return gathering; }

LeftUndone* async_detail::exchange_gatherer(LeftUndone* gatherer) noexcept {
  return std::exchange(gathering, gatherer);
}

void name_left_undone(std::string what) {
  if (gathering) add_once(gathering->names_, std::move(what));
}

void add_left_undone(std::vector<std::string>& names, LeftUndone& undone) {
  for (std::string& what : undone.take()) add_once(names, std::move(what));
}

}  // namespace quilvane
