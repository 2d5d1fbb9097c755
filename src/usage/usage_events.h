// Tells the front end that usage rows were stored, at most once per 200 ms however many arrive.
#pragma once

#include "base/event_sink.h"

namespace quilvane::usage_events {

/// Once, at start, before the database opens; a second call is ignored. The sink must live until exit.
void init(EventSink& sink);

/// "usage-log-recorded", about 200 ms after the first call of a burst. Any thread; never blocks.
void emit_usage_log_recorded();

}  // namespace quilvane::usage_events
