// Text that another program sent in a character set of its own, as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace quilvane {

/// Bytes in the character set a Content-Type names (its `charset`) as UTF-8, each sequence that set cannot
/// read as U+FFFD; UTF-8 when it names none, or one this system does not know. The labels are read as the
/// Web reads them: Latin-1 as Windows-1252, GB2312 and GBK as GB18030.
std::string decode_by_content_type(std::string_view bytes, std::string_view content_type);

}  // namespace quilvane
