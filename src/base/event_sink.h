// How a service tells the front end that something happened.
#pragma once

#include "base/json.h"

namespace quilvane {

class EventSink {
 public:
  virtual ~EventSink() = default;

  /// May be called on any thread and does not wait. An event that nobody listens to is dropped.
  virtual void emit(std::string_view event, const Json& payload) = 0;
};

}  // namespace quilvane
