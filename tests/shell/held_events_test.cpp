/*
 * Tests the queue that keeps events until the page listens. hold() adds events, listening() hands
 * them out in order and marks the page as heard, and unheard() returns to the waiting state.
 */
#include "shell/held_events.h"

#include <string>

#include <gmock/gmock.h>

namespace quilvane {
namespace {

using Event = HeldEvents::Event;

TEST(HeldEvents, HoldsWhatComesBeforeThePageListensAndAgainOnceItIsGone) {
  HeldEvents events;
  EXPECT_FALSE(events.heard());
  events.hold({"proxy-takeover-not-restored", R"({"appType":"claude"})"});
  events.hold({"deeplink-import", "{}"});
  // The payloads come back as the text that went in, oldest first.
  EXPECT_EQ(events.listening(),
            (std::vector<Event>{{"proxy-takeover-not-restored", R"({"appType":"claude"})"},
                                {"deeplink-import", "{}"}}));
  EXPECT_TRUE(events.heard());
  EXPECT_TRUE(events.listening().empty()) << "what went out is not sent twice";

  // A new page, or the window gone in lightweight mode: held again until the page listens.
  events.unheard();
  EXPECT_FALSE(events.heard());
  events.hold({"provider-switched", "{}"});
  EXPECT_EQ(events.listening(), (std::vector<Event>{{"provider-switched", "{}"}}));
}

TEST(HeldEvents, AStreamOfOneEventKeepsItsLatestAndCrowdsOutNoOther) {
  HeldEvents events;
  events.hold({"proxy-takeover-not-restored", "{}"});
  // Holds three times the limit for one name. With a limit of 4, events 0 to 11 go in and 8 to 11
  // remain.
  for (std::size_t n = 0; n < 3 * HeldEvents::kPerEvent; ++n)
    events.hold({"usage-log-recorded", std::to_string(n)});
  events.hold({"deeplink-import", "{}"});
  const std::vector<Event> sent = events.listening();
  // The limit counts per event name, so the two single events come on top.
  ASSERT_EQ(sent.size(), HeldEvents::kPerEvent + 2);
  EXPECT_EQ(sent.front(), (Event{"proxy-takeover-not-restored", "{}"}));
  // The oldest survivor is number 2 * kPerEvent, still behind the event held before the stream.
  EXPECT_EQ(sent[1], (Event{"usage-log-recorded", std::to_string(2 * HeldEvents::kPerEvent)}));
  EXPECT_EQ(sent[sent.size() - 2],
            (Event{"usage-log-recorded", std::to_string(3 * HeldEvents::kPerEvent - 1)}));
  EXPECT_EQ(sent.back(), (Event{"deeplink-import", "{}"}));
}

}  // namespace
}  // namespace quilvane
