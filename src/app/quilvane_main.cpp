// The program a user starts: the whole application in its window.
#include <cstdio>

#include "app/application.h"
#include "shell/gtk/app_context.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  using namespace quilvane;
  auto context = build_app_context(embedded_asset_table());
  if (!context) {
    std::fprintf(stderr, "creating the application context failed: %s\n", context.error().text().c_str());
    return 101;
  }
  GtkShell shell(std::move(*context), std::vector<std::string>(argv + 1, argv + argc));
  run_application(shell);
}
