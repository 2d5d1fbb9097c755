#include "shell/gtk/capabilities.h"

#include <gmock/gmock.h>

#include "shell/gtk/gtk_shell.h"

namespace quilvane {
namespace {

struct Call {
  std::string_view command;
  bool allowed;
  std::string_view window = "main";
  std::string_view page = "quilvane://localhost/index.html";
  std::string_view args = "{}";
};

TEST(CapabilitiesTest, AdmitsExactlyTheGrantedServiceCallsFromTheMainWindowsOwnPages) {
  const Capability capability = main_capability();
  const Call calls[] = {
      // The window operations of a page with its own title bar, and reading the window.
      {"window.start_dragging", true},
      {"window.minimize", true},
      {"window.toggle_maximize", true},
      {"window.close", true},
      {"window.set_decorations", true},
      {"window.set_skip_taskbar", true},
      {"window.is_maximized", true},
      {"window.inner_size", true},
      // Showing, hiding, focusing, resizing and moving are the core's.
      {"window.show", false},
      {"window.hide", false},
      {"window.set_focus", false},
      {"window.set_size", false},
      {"window.set_position", false},
      // The services the front end uses itself.
      {"dialog.confirm", true},
      {"log.write", true},
      {"process.restart", true},
      {"event.emit", true},
      {"app.version", true},
      // The key-value store, window state and deep links are closed to it, and so is what nobody knows.
      {"store.get", false},
      {"window_state.save", false},
      {"deep_link.get_current", false},
      {"window.no_such_operation", false},
      // Only the main window, and only the embedded front end.
      {"window.minimize", false, "settings"},
      {"app.version", false, "main", "http://127.0.0.1:8080/index.html"},
      {"app.version", false, "main", "quilvane://localhost.example.com/index.html"},
      {"app.version", false, "main", "quilvane://localhost:8080/index.html"},
      {"app.version", false, "main", "about:blank"},
      {"app.version", true, "main", "quilvane://localhost/"},
      // The opener's scope.
      {"opener.open_url", true, "main", "quilvane://localhost/", R"({"url":"https://example.com/a?b"})"},
      {"opener.open_url", true, "main", "quilvane://localhost/", R"({"url":"http://127.0.0.1:3000/"})"},
      {"opener.open_url", true, "main", "quilvane://localhost/", R"({"url":"mailto:team@example.com"})"},
      {"opener.open_url", true, "main", "quilvane://localhost/", R"({"url":"tel:+123"})"},
      {"opener.open_url", false, "main", "quilvane://localhost/", R"({"url":"file:///etc/passwd"})"},
      {"opener.open_url", false, "main", "quilvane://localhost/", R"({"url":"/home/user/.bashrc"})"},
      {"opener.open_url", false, "main", "quilvane://localhost/", R"j({"url":"javascript:alert(1)"})j"},
      {"opener.open_url", false, "main", "quilvane://localhost/", R"({"url":"xhttps://example.com"})"},
      {"opener.open_url", false, "main", "quilvane://localhost/", R"({})"},
  };
  for (const Call& call : calls) {
    const Json args = parse_json(call.args).value();
    EXPECT_EQ(check_shell_call(capability, call.command, call.window, call.page, args).has_value(),
              call.allowed)
        << call.command << " from " << call.window << " at " << call.page << " with " << call.args;
  }
}

TEST(CapabilitiesTest, ApplicationCommandsAreAnsweredOnlyForTheEmbeddedFrontEnd) {
  EXPECT_TRUE(check_caller("main", "quilvane://localhost/index.html#/settings"));
  EXPECT_FALSE(check_caller("main", "https://example.com/"));
  EXPECT_FALSE(check_caller("main", ""));
  EXPECT_FALSE(check_caller("other", "quilvane://localhost/index.html"));
  EXPECT_FALSE(is_shell_command_name("is_lightweight_mode"));
  EXPECT_TRUE(is_shell_command_name("window.minimize"));
}

TEST(CapabilitiesTest, EveryKnownCommandNamesAServiceAndAnOperation) {
  for (const ShellCommand& command : shell_commands()) EXPECT_TRUE(is_shell_command_name(command.name));
}

// A service of the window's shell that no capability grants could never be called.
TEST(CapabilitiesTest, EveryServiceOfTheWindowIsOneTheCapabilitiesGrant) {
  const std::vector<std::string_view> served = GtkShell::service_names();
  EXPECT_GT(served.size(), 20u);
  for (const std::string_view name : served) EXPECT_NE(find_shell_command(name), nullptr) << name;
}

}  // namespace
}  // namespace quilvane
