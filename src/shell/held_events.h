// The events of the core that the page would miss while it cannot hear them.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace quilvane {

/// Events are held while no page listens: before a page that has just loaded has set up its listeners (the
/// start's own events come then: a takeover that could not be taken up again, a file kept aside, a link that
/// started the program), and while the window is gone in lightweight mode. They go out in the order they came
/// when the page says it listens. Of each event, the latest `kPerEvent` are held, so that a stream of one
/// kind (usage rows, a tool's install output) crowds out no other. Not thread-safe: the shell keeps it on its
/// main thread.
class HeldEvents {
 public:
  static constexpr std::size_t kPerEvent = 32;

  struct Event {
    std::string name;
    std::string payload;  ///< JSON text
    bool operator==(const Event&) const = default;
  };

  /// Whether the page listens, so that an event goes out at once.
  bool heard() const { return listening_; }
  /// Holds an event until the page listens; the oldest of its name goes when `kPerEvent` are held.
  void hold(Event event);
  /// The page listens: from now on events pass, and those held are handed back to send first, in order.
  std::vector<Event> listening();
  /// A new page is loading, or the page is gone: events are held again.
  void unheard() { listening_ = false; }

 private:
  bool listening_ = false;
  std::deque<Event> held_;
};

}  // namespace quilvane
