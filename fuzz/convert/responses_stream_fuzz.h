// The property both Responses stream converters must keep for any upstream bytes: where the input is cut
// changes nothing, and the output keeps the Responses event grammar.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "convert/responses_event_grammar.h"

namespace quilvane::fuzz {

template <class Converter, class Make>
int check_responses_stream_converter(const std::uint8_t* data, std::size_t size, Make make) {
  if (size == 0) return 0;
  const std::size_t step = data[0] % 17 + 1;  // the first byte chooses where the input is cut
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string whole = test::run_stream<Converter>(make(), input, 0);
  const std::string cut = test::run_stream<Converter>(make(), input, step);
  if (whole != cut) {
    std::fprintf(stderr, "output differs when cut every %zu bytes\n", step);
    std::abort();
  }
  if (const auto report = test::check_responses_stream(whole); !report.ok()) {
    std::fprintf(stderr, "%s\n%s\n", report.describe().c_str(), whole.c_str());
    std::abort();
  }
  return 0;
}

}  // namespace quilvane::fuzz
