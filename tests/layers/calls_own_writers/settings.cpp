// A tool's codec that reaches the program's own writers through another header: the include check refuses it.
#include "platform/files.h"

namespace quilvane {
Result<> save(const Path& file) { return own_files::write_file_atomically(file, "{}"); }
}  // namespace quilvane
