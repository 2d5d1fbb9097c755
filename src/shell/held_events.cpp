/*
 * Keeps one arrival-ordered queue for all names, capped by a scan per name, and empties it when
 * the page listens.
 */
#include "shell/held_events.h"

#include <algorithm>
#include <iterator>

#include "base/log.h"

namespace quilvane {

void HeldEvents::hold(Event event) {
  const auto same_name = [&](const Event& held) { return held.name == event.name; };
  // Equality is enough: a 33rd event first drops one, so no name exceeds 32.
  if (static_cast<std::size_t>(std::count_if(held_.begin(), held_.end(), same_name)) == kPerEvent) {
    log::debug("the page does not listen yet: the oldest held {} event is dropped", event.name);
    held_.erase(std::find_if(held_.begin(), held_.end(), same_name));
  }
  held_.push_back(std::move(event));
}

std::vector<HeldEvents::Event> HeldEvents::listening() {
  listening_ = true;
  std::vector<Event> held(std::make_move_iterator(held_.begin()), std::make_move_iterator(held_.end()));
  // The moved-from elements still count until cleared.
  held_.clear();
  return held;
}

}  // namespace quilvane
