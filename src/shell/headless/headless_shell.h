// The shell of the test driver: no window, and one JSON value a line on standard input and output.
//
//   in:  {"id":1,"command":"get_providers","args":{"app":"claude"}}
//   out: {"id":1,"ok":<result>} or {"id":1,"error":"<text>"}
//   out: {"event":"provider-switched","payload":<value>}
//   in:  {"id":2,"shell":"tray_menu"}, {"id":3,"shell":"tray_click","item":"<id>"}, ...
//   out: {"shell":"open_url","url":...}, {"shell":"pick_folder","start":...}, {"shell":"choose_file",...}
//
// End of input is the user's Quit. A restart ends the driver with `{"shell":"restart"}` and code 0.
#pragma once

#include <cstdio>
#include <memory>

#include "shell/shell.h"

namespace quilvane {

class HeadlessShell final : public Shell {
 public:
  /// Reads lines from `in` and writes them to `out`.
  HeadlessShell(std::FILE* in, std::FILE* out);
  ~HeadlessShell() override;

  int run(ShellHooks hooks) override;
  void exit(int code) override;
  void post_main(Job job) override;
  bool on_main_thread() const override;

  void emit(std::string_view event, const Json& payload) override;

  void show_main_window() override;
  void hide_main_window() override;
  void set_skip_taskbar(bool skip) override;
  void destroy_main_window() override;
  Result<> create_main_window() override;
  bool main_window_exists() const override;

  void set_tray_menu(TrayMenu menu) override;
  bool has_tray() const override;
  /// Both report a line, `{"shell":"tray_removed"}` and `{"shell":"single_instance_released"}`: the driver
  /// has neither a tray nor a lock of its own, and a test sees when they would go.
  void remove_tray_icon() override;
  void release_single_instance() override;

  Choice ask_retry_or_exit(std::string_view title, std::string_view message) override;
  Result<> open_url(std::string_view url) override;
  Result<> open_folder(const std::filesystem::path& folder) override;
  /// Reports {"shell":"pick_folder"}; the driver answers with {"shell":"folder"} and one of "path", "url",
  /// "error", or nothing for a cancel. End of input cancels.
  void pick_folder(std::optional<std::string> start, FolderPicked done) override;
  /// Reports {"shell":"choose_file","kind":"open"|"save","filter":..,"extensions":[..],"name":..}; the driver
  /// answers with {"shell":"file"} and "path", or nothing for a cancel. End of input cancels.
  void choose_file(FileDialog dialog, FileChosen done) override;
  Result<> set_window_theme(Theme theme) override;
  Result<> copy_to_clipboard(std::string_view text) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// The tray menu as the driver reports it.
Json tray_menu_to_json(const TrayMenu& menu);

}  // namespace quilvane
