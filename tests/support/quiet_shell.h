// A shell with no window, tray or dialogs: each call does nothing and answers as a plain desktop would. A
// test overrides what it watches.
#pragma once

#include "shell/shell.h"

namespace quilvane::test {

class QuietShell : public Shell {
 public:
  Choice ask_retry_or_exit(std::string_view, std::string_view) override { return Choice::Exit; }
  int run(ShellHooks) override { return 0; }
  void exit(int) override {}
  void post_main(Job job) override { job(); }
  bool on_main_thread() const override { return true; }
  void emit(std::string_view, const Json&) override {}
  void show_main_window() override {}
  void hide_main_window() override {}
  void set_skip_taskbar(bool) override {}
  void destroy_main_window() override {}
  Result<> create_main_window() override { return {}; }
  bool main_window_exists() const override { return true; }
  void set_tray_menu(TrayMenu) override {}
  bool has_tray() const override { return false; }
  void remove_tray_icon() override {}
  void release_single_instance() override {}
  Result<> open_url(std::string_view) override { return {}; }
  Result<> open_folder(const std::filesystem::path&) override { return {}; }
  void pick_folder(std::optional<std::string>, FolderPicked) override {}
  void choose_file(FileDialog, FileChosen) override {}
  Result<> set_window_theme(Theme) override { return {}; }
  Result<> copy_to_clipboard(std::string_view) override { return {}; }
};

}  // namespace quilvane::test
