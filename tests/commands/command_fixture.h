// What a command test stands on: a home of its own, the database in it and the command table over them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/app_state_root.h"
#include "command_call.h"
#include "commands/app_state.h"
#include "settings/app_directory.h"
#include "shell/headless/headless_shell.h"
#include "store/database.h"
#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {

/// HOME names the test's home while it lives; the states the commands reach are managed by each test's own
/// fixture, the database here and the application's state where `manage_app_state` is called. What the
/// program asked the shell to do is kept for `shell_lines`.
class CommandTest : public ::testing::Test {
 protected:
  CommandTest() : shell_out_(std::tmpfile()), shell_(stdin, shell_out_), app_{shell_, states_} {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    database_ = must(Database::open(get_app_config_dir()));
    states_.manage(*database_);
  }
  ~CommandTest() override {
    if (saved_home_) setenv("HOME", saved_home_->c_str(), 1);
  }

  void manage_app_state() {
    state_ = make_app_state(*database_);
    states_.manage(*state_);
  }

  Answer call(std::string command, std::string_view args = "{}") {
    return call_command(app_, std::move(command), args);
  }

  /// What the program asked the shell to do so far.
  std::string shell_lines() {
    std::fflush(shell_out_);
    std::rewind(shell_out_);
    std::string text;
    for (int c; (c = std::fgetc(shell_out_)) != EOF;) text += static_cast<char>(c);
    return text;
  }

  TempHome home_;
  std::optional<std::string> saved_home_;
  std::FILE* shell_out_;
  HeadlessShell shell_;
  ManagedStates states_;
  AppHandle app_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<AppState> state_;
};

}  // namespace quilvane::test
