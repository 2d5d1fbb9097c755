// Which of a provider's candidate endpoints answers fastest: every URL timed at once, on a request that
// follows an untimed warm-up request to the same URL.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/record.h"

namespace quilvane {

struct EndpointLatency {
  std::string url;
  std::optional<std::uint64_t> latency;
  std::optional<std::uint16_t> status;
  std::optional<std::string> error;

  static constexpr auto fields =
      record("EndpointLatency", required("url", &EndpointLatency::url),
             optional("latency", &EndpointLatency::latency), optional("status", &EndpointLatency::status),
             optional("error", &EndpointLatency::error));
};

/// One result an entry, in input order. The time-out is 8 s when none is given, else held to 2..30 s.
Task<std::vector<EndpointLatency>> test_endpoints(std::vector<std::string> urls,
                                                  std::optional<std::uint64_t> timeout_secs);

}  // namespace quilvane
