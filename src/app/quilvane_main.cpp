// The program a user starts: the whole application in its window.
#include <cstdio>
#include <string_view>

#include "app/application.h"
#include "base/app_identity.h"
#include "platform/environment.h"
#include "shell/gtk/app_context.h"
#include "shell/gtk/gtk_shell.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quilvane [--version] [quilvane://...]\n"
    "\n"
    "Opens the window, or brings the one already open to the front. A quilvane:// link given is imported\n"
    "once it is confirmed in the window. What Quilvane keeps is in ~/.quilvane.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace quilvane;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (arg == "--version" || arg == "-V") {
      std::printf("quilvane %.*s\n", static_cast<int>(kAppVersion.size()), kAppVersion.data());
      return 0;
    }
    // WebKit's WebDriver starts the program with an option of its own, which only a test's run may give.
    const bool driven = arg == "--automation" && get_env("QUILVANE_TEST_AUTOMATION").value_or("") == "1";
    if (arg.starts_with("-") && !driven) {
      std::fprintf(stderr, "quilvane: unknown option %.*s\n\n", static_cast<int>(arg.size()), arg.data());
      std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
      return 2;
    }
  }
  auto context = build_app_context(embedded_asset_table());
  if (!context) {
    std::fprintf(stderr, "creating the application context failed: %s\n", context.error().text().c_str());
    return 101;
  }
  GtkShell shell(std::move(*context), std::vector<std::string>(argv + 1, argv + argc));
  run_application(shell);
}
