// The whole application without a window, for end-to-end tests and benchmarks: see shell/headless.
#include <cstdio>
#include <cstring>

#include "app/application.h"
#include "commands/command_groups.h"
#include "platform/environment.h"
#include "shell/headless/headless_shell.h"

int main(int argc, char** argv) {
  using namespace quilvane;
  if (argc > 1 && std::strcmp(argv[1], "--list-commands") == 0) {
    for (std::string_view name : command_table().names())
      std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
    return 0;
  }
  if (!test_home_dir()) {
    std::fprintf(stderr, "quilvane-driver runs only in a test home: set QUILVANE_TEST_HOME\n");
    return 2;
  }
  HeadlessShell shell(stdin, stdout);
  run_application(shell);
}
