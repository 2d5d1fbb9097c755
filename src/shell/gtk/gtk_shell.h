// The desktop shell on GTK 3 and WebKitGTK: the main window showing the embedded front end, its IPC and
// events, the tray, dialogs, the opener, window state and single instance. GTK stays inside the .cpp.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell/gtk/app_context.h"
#include "shell/shell.h"

namespace quilvane {

class GtkShell final : public Shell {
 public:
  /// `args` are the program's arguments without its name; a second launch hands them to the first.
  GtkShell(AppContext context, std::vector<std::string> args);
  ~GtkShell() override;

  /// Answers 0 at once when another instance runs and took the arguments, 1 when there is no display.
  int run(ShellHooks hooks) override;
  void exit(int code) override;
  void post_main(Job job) override;
  std::vector<std::string> launch_arguments() const override;
  bool on_main_thread() const override;

  void emit(std::string_view event, const Json& payload) override;

  void show_main_window() override;
  /// Without a tray the window is minimised instead, so that it stays within reach.
  void hide_main_window() override;
  void set_skip_taskbar(bool skip) override;
  void destroy_main_window() override;
  Result<> create_main_window() override;
  bool main_window_exists() const override;

  void set_tray_menu(TrayMenu menu) override;
  bool has_tray() const override;
  void remove_tray_icon() override;
  void release_single_instance() override;

  Choice ask_retry_or_exit(std::string_view title, std::string_view message) override;
  /// Only mailto:, tel:, http:// and https:// addresses.
  Result<> open_url(std::string_view url) override;
  Result<> open_folder(const std::filesystem::path& folder) override;
  void pick_folder(std::optional<std::string> start, FolderPicked done) override;
  void choose_file(FileDialog dialog, FileChosen done) override;
  Result<> set_window_theme(Theme theme) override;
  Result<> copy_to_clipboard(std::string_view text) override;

  struct State;

  /// The shell services this shell serves, by the names the capabilities grant.
  static std::vector<std::string_view> service_names();

 private:
  void run_on_main_and_wait(Job job);

  std::unique_ptr<State> state_;
};

}  // namespace quilvane
