// Writes the front end's tool table (see tools/tool_table.h) to the file it is given, only when it changed,
// so that the front end is built again only then. With --check it writes nothing and fails when the file
// differs.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tools/tool_table.h"

int main(int argc, char** argv) {
  const bool check = argc == 3 && std::string_view(argv[1]) == "--check";
  if (argc != 2 && !check) {
    std::fprintf(stderr, "usage: quilvane-tool-table [--check] <file>\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  const std::string wanted = quilvane::tool_table_typescript();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream current;
  current << in.rdbuf();
  if (in && current.str() == wanted) return 0;
  if (check) {
    std::fprintf(stderr, "%s is not the core's tool table: build again to regenerate it\n", path);
    return 1;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << wanted;
  return out ? 0 : 1;
}
