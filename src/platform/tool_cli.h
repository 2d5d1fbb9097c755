// The output of a coding tool's own command-line program, as text.
#pragma once

#include <string>
#include <string_view>

namespace quilvane {

/// Captured output as text: UTF-8, with each invalid sequence replaced.
std::string decode_process_output(std::string_view bytes);

}  // namespace quilvane
