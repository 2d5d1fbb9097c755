/*
 * Turns process output into text by passing it through `to_valid_utf8`.
 */
#include "platform/tool_cli.h"

#include "base/text.h"

namespace quilvane {

std::string decode_process_output(std::string_view bytes) { return to_valid_utf8(bytes); }

}  // namespace quilvane
