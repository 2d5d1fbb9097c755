// The tool table as the front end reads it: a TypeScript module generated from the core's own table at build
// time, so that the window never keeps a second list of the tools, their capabilities or the API formats.
#pragma once

#include <string>

namespace quilvane {

std::string tool_table_typescript();

}  // namespace quilvane
