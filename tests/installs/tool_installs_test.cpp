#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "base/text.h"
#include "installs/tool_actions.h"
#include "installs/tool_commands.h"
#include "net/servers.h"
#include "platform/process.h"
#include "support/expect.h"
#include "support/odd_files.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

Files no_plan;

/// A temporary home with a `bin` folder of fake tools as the only `PATH`, and a temporary folder of its own.
class ToolInstalls : public ::testing::Test {
 protected:
  ToolInstalls() {
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    if (const char* tmp = std::getenv("TMPDIR")) saved_tmp_ = tmp;
    fs::create_directories(home_ / "bin");
    fs::create_directories(home_ / "tmp");
    setenv("PATH", ((home_ / "bin").string() + "::relative/bin").c_str(), 1);
    setenv("TMPDIR", (home_ / "tmp").c_str(), 1);
    set_release_hosts_for_tests(ReleaseHosts{registry_.url(""), registry_.url(""), registry_.url("")});
  }
  ~ToolInstalls() override {
    set_release_hosts_for_tests(std::nullopt);
    setenv("PATH", saved_path_.c_str(), 1);
    if (saved_tmp_) {
      setenv("TMPDIR", saved_tmp_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  /// A fake program: a shell script made executable.
  void tool(const Path& relative, std::string_view body) {
    const Path file = home_.write(relative, fmt::format("#!/bin/sh\n{}\n", body));
    ::chmod(file.c_str(), 0755);
  }
  const InstallFacet& facet(std::string_view id) { return *find_install_facet(id); }
  std::vector<Path> temp_entries() {
    std::vector<Path> entries;
    for (const auto& entry : fs::directory_iterator(home_ / "tmp")) entries.push_back(entry.path());
    return entries;
  }

  TempHome home_;
  std::string saved_path_;
  std::optional<std::string> saved_tmp_;
  TestServer registry_{[](Exchange& exchange) {
    if (exchange.target == "/@anthropic-ai/claude-code") {
      exchange.write(http_reply(200, R"({"dist-tags":{"latest":"2.0.20","next":"2.1.0-beta.1"}})"));
    } else if (exchange.target == "/repos/NousResearch/hermes-agent/releases/latest") {
      exchange.write(http_reply(200, R"({"name":"Hermes Agent v0.9.1","tag_name":"v0.9.1"})"));
    } else {
      exchange.write(http_reply(404, "{}"));
    }
  }};
};

TEST_F(ToolInstalls, ReadsVersionsOfFakeToolsAndTheirLatestRelease) {
  tool("bin/claude", "echo 'claude 2.0.14 (Claude Code)'");
  tool("bin/codex", "echo one >&2; echo two >&2; echo three >&2; echo four >&2; echo five >&2; exit 1");
  tool("relative/bin/gemini", "echo 1.0.0");

  const ToolVersion claude = get_tool_version(facet("claude"));
  EXPECT_EQ(claude.version, "2.0.14");
  EXPECT_EQ(claude.latest_version, "2.0.20");
  EXPECT_EQ(claude.env_type, "linux");
  EXPECT_EQ(claude.wsl_distro, std::nullopt);

  const ToolVersion codex = get_tool_version(facet("codex"));
  EXPECT_TRUE(codex.installed_but_broken);
  EXPECT_EQ(codex.error, "two\nthree\nfour\nfive");
  EXPECT_EQ(codex.latest_version, std::nullopt);

  // A relative entry of `PATH` is never searched, so nothing in the current folder runs.
  const ToolVersion gemini = get_tool_version(facet("gemini"));
  EXPECT_EQ(gemini.version, std::nullopt);
  EXPECT_EQ(gemini.error, "not installed or not executable");
  EXPECT_FALSE(gemini.installed_but_broken);

  EXPECT_EQ(get_tool_version(facet("hermes")).latest_version, "0.9.1");

  // Off the `PATH`, a failing candidate gives way to a later one that answers.
  tool(".local/bin/pi", "echo broken >&2; exit 1");
  tool(".npm-global/bin/pi", "echo 0.7.1");
  const ToolVersion pi = get_tool_version(facet("pi"));
  EXPECT_EQ(pi.version, "0.7.1");
  EXPECT_EQ(pi.error, std::nullopt);
}

TEST_F(ToolInstalls, AChannelThatCannotBeReachedIsAskedOnceAndToldForEveryToolAtOnce) {
  std::atomic<bool> released = false;
  TestServer silent([&](Exchange&) {
    while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  struct Case {
    std::string name;
    std::string host;
    std::optional<Told> told;
  };
  const std::vector<Case> cases = {
      {"a closed port", "http://127.0.0.1:9", Told::NoNetwork},
      {"a host that never answers", silent.url(""), Told::UpstreamTimeout},
      {"a host that answers, if not for every tool", registry_.url(""), std::nullopt},
  };
  for (const Case& cell : cases) {
    SCOPED_TRACE(cell.name);
    set_release_hosts_for_tests(ReleaseHosts{cell.host, cell.host, cell.host});
    const auto started = std::chrono::steady_clock::now();
    const auto versions = get_tool_versions_of(select_tools(std::nullopt));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    ASSERT_FALSE(versions.empty());
    for (const ToolVersion& version : versions) {
      SCOPED_TRACE(version.name);
      EXPECT_EQ(version.latest_error.has_value(), cell.told.has_value());
      if (cell.told && version.latest_error) {
        EXPECT_EQ(version.latest_error->kind, *cell.told);
        EXPECT_FALSE(version.latest_error->detail.empty());
        EXPECT_EQ(version.latest_version, std::nullopt);
      }
    }
    if (!cell.told) EXPECT_EQ(versions.front().latest_version, "2.0.20");
  }
  EXPECT_EQ(silent.connections(), 1u);
  released = true;
}

TEST_F(ToolInstalls, AToolThatHangsIsReportedAfterTheTimeLimit) {
  tool("bin/opencode", "/bin/sleep 60");
  tool(".npm-global/bin/opencode", "echo 1.2.3");
  const auto started = std::chrono::steady_clock::now();
  const ToolVersion hung = get_tool_version(facet("opencode"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_TRUE(hung.installed_but_broken);
  EXPECT_EQ(hung.error, "Command timed out after 10s");

  // The probe runs each installation: one that answers and one that hangs disagree.
  const ToolInstallationProbe probe = probe_tool_installation(facet("opencode"));
  ASSERT_EQ(probe.installs.size(), 2u);
  EXPECT_TRUE(probe.is_conflict);
  EXPECT_FALSE(probe.installs[0].runnable);
  EXPECT_EQ(probe.installs[0].version, std::nullopt);
  EXPECT_EQ(probe.installs[0].error, "Command timed out after 10s");
  EXPECT_EQ(probe.installs[1].version, "1.2.3");
}

TEST_F(ToolInstalls, TwoInstallationsAreAConflictWithThePathOneFirst) {
  tool("bin/pi", "echo 0.5.0");
  tool(".npm-global/bin/pi", "echo 0.4.0");
  const ToolInstallationProbe probe = probe_tool_installation(facet("pi"));
  ASSERT_EQ(probe.installs.size(), 2u);
  EXPECT_TRUE(probe.is_conflict);
  EXPECT_EQ(probe.installs[0].path, (home_ / "bin/pi").string());
  EXPECT_TRUE(probe.installs[0].is_path_default);
  EXPECT_EQ(probe.installs[0].version, "0.5.0");
  EXPECT_EQ(probe.installs[1].version, "0.4.0");
  EXPECT_TRUE(probe.needs_confirmation);
  // No npm lies beside the one the shell runs, so the update is the plain npm one.
  EXPECT_EQ(probe.command, "npm i -g @earendil-works/pi-coding-agent@latest");
  EXPECT_FALSE(probe.anchored);

  // The same version twice is no conflict, though the user still confirms; a run that exits 0 and says
  // nothing ran all the same.
  tool("bin/gemini", "echo 0.9.0");
  tool(".local/bin/gemini", "echo 'gemini 0.9.0'");
  tool(".volta/bin/codex", "exit 0");
  const ToolInstallationProbe same = probe_tool_installation(facet("gemini"));
  EXPECT_FALSE(same.is_conflict);
  EXPECT_TRUE(same.needs_confirmation);
  const ToolInstallationProbe silent = probe_tool_installation(facet("codex"));
  ASSERT_EQ(silent.installs.size(), 1u);
  EXPECT_TRUE(silent.installs[0].runnable);
  EXPECT_EQ(silent.installs[0].version, "");
}

TEST_F(ToolInstalls, AnUpdateUsesTheToolsOwnUpdaterAndThePackageManagerBesideIt) {
  const auto q = [&](std::string_view relative) { return shell_quote((home_ / relative).string()); };
  const std::string grok_installer = *installer_command(facet("grok"));
  struct Case {
    std::string_view tool;
    std::vector<std::string_view> files;  // the tool first, then what lies beside it
    std::string command;
    bool anchored;
  };
  const Case cases[] = {
      {"claude",
       {".nvm/versions/node/v22.1.0/bin/claude", ".nvm/versions/node/v22.1.0/bin/npm"},
       fmt::format("{} update || {} i -g @anthropic-ai/claude-code@latest",
                   q(".nvm/versions/node/v22.1.0/bin/claude"), q(".nvm/versions/node/v22.1.0/bin/npm")),
       true},
      {"claude", {".local/bin/claude"}, fmt::format("{} update", q(".local/bin/claude")), true},
      {"codex",
       {".local/share/pnpm/codex", ".local/share/pnpm/pnpm"},
       fmt::format("{} add -g @openai/codex@latest", q(".local/share/pnpm/pnpm")),
       true},
      {"gemini",
       {".volta/bin/gemini", ".volta/bin/volta"},
       fmt::format("{} install @google/gemini-cli", q(".volta/bin/volta")),
       true},
      {"opencode",
       {".npm-global/bin/opencode", ".npm-global/bin/npm"},
       fmt::format("{} upgrade || {} i -g opencode-ai@latest", q(".npm-global/bin/opencode"),
                   q(".npm-global/bin/npm")),
       true},
      {"grok", {".grok/bin/grok"}, fmt::format("{} update || {}", q(".grok/bin/grok"), grok_installer), true},
      {"grok",
       {".npm-global/bin/grok", ".npm-global/bin/npm"},
       fmt::format("{} i -g @xai-official/grok@latest", q(".npm-global/bin/npm")),
       true},
      {"hermes", {".local/bin/hermes"}, fmt::format("{} update", q(".local/bin/hermes")), true},
      // Nothing installed: the command of the tool, not of an installation.
      {"openclaw", {}, "openclaw update --yes || npm i -g openclaw@latest", false},
      {"opencode", {}, "opencode upgrade || npm i -g opencode-ai@latest", false},
      {"gemini", {}, "npm i -g @google/gemini-cli@latest", false},
      {"grok", {}, "npm i -g @xai-official/grok@latest", false},
      {"hermes", {}, "hermes update || " + *installer_command(facet("hermes")), false},
      // Two installations, neither the one the shell runs: nothing to anchor to.
      {"claude",
       {".local/bin/claude", ".npm-global/bin/claude"},
       "claude update || npm i -g @anthropic-ai/claude-code@latest",
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(fmt::format("{} {}", test.tool, test.command));
    fs::remove_all(home_.path() / ".nvm");
    for (std::string_view dir : {".local", ".npm-global", ".volta", ".grok"}) fs::remove_all(home_ / dir);
    for (std::string_view file : test.files) tool(file, "echo 1.0.0");
    const ToolInstallationProbe probe = probe_tool_installation(facet(test.tool));
    EXPECT_EQ(probe.command, test.command);
    EXPECT_EQ(probe.anchored, test.anchored);
  }
}

TEST_F(ToolInstalls, AFailedSelfUpdateFallsBackAndTheScriptStopsAtTheFirstFailure) {
  // Claude Code's own updater fails; npm beside it takes over.
  const Path log = home_ / "calls.log";
  tool(".npm-global/bin/claude",
       fmt::format(
           "echo \"claude $*\" >> {}\n[ \"$1\" = --version ] && echo 2.0.0\n[ \"$1\" = update ] && exit 1\n"
           "exit 0",
           log));
  tool(".npm-global/bin/npm", fmt::format("echo \"npm $*\" >> {}", log));
  tool("bin/pi", fmt::format("echo \"pi $*\" >> {}; echo 0.1.0", log));
  tool("bin/npm", fmt::format("echo \"path-npm $*\" >> {}; echo 'npm error code E404' >&2; exit 4", log));
  const auto failed = run_tool_lifecycle_action({&facet("claude"), &facet("pi"), &facet("codex")}, "update");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "npm error code E404");
  // Each tool is probed before the script runs; Codex, after the failing Pi, is never reached.
  EXPECT_EQ(home_.read("calls.log"),
            "claude --version\npi --version\nclaude update\nnpm i -g @anthropic-ai/claude-code@latest\n"
            "path-npm i -g @earendil-works/pi-coding-agent@latest\n");
  EXPECT_TRUE(temp_entries().empty());

  EXPECT_EQ(run_tool_lifecycle_action({&facet("pi")}, "Install").error(), "Unsupported tool action: Install");
  EXPECT_EQ(run_tool_lifecycle_action({}, "install").error(), "No supported tools selected");
}

TEST_F(ToolInstalls, HermesUpdatesItselfElseRunsItsInstallerOnlyOnceWhollyDownloaded) {
  // A fake curl that leaves the installer at its `-o` path: whole, or cut short with curl's exit code.
  const Path log = home_ / "calls.log";
  ASSERT_EQ(::symlink("/bin/bash", (home_ / "bin/bash").c_str()), 0);
  tool("bin/curl", fmt::format("while [ \"$1\" != -o ]; do last=\"$1\"; shift; done\n"
                               "echo \"curl $last\" >> {0}\n"
                               "printf 'echo installer ran >> {0}\\n' > \"$2\"\n"
                               "[ -e {1} ] && exit 18\nexit 0",
                               log, home_ / "cut-short"));
  must(run_tool_lifecycle_action({&facet("hermes")}, "update"));
  EXPECT_EQ(home_.read("calls.log"),
            "curl https://raw.githubusercontent.com/NousResearch/hermes-agent/main/scripts/install.sh\n"
            "installer ran\n");

  fs::remove(log);
  home_.write("cut-short", "");
  EXPECT_FALSE(run_tool_lifecycle_action({&facet("hermes")}, "install"));
  EXPECT_EQ(home_.read("calls.log"),
            "curl https://raw.githubusercontent.com/NousResearch/hermes-agent/main/scripts/install.sh\n");

  // Hermes that is installed updates itself, and the installer is left alone.
  fs::remove(log);
  tool("bin/hermes", fmt::format("echo \"hermes $*\" >> {}; echo 0.9.0", log));
  must(run_tool_lifecycle_action({&facet("hermes")}, "update"));
  EXPECT_EQ(home_.read("calls.log"), "hermes --version\nhermes update\n");
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(ToolInstalls, InstallRunsNpmAndReportsTheTailOfAFailure) {
  tool("bin/npm", fmt::format("echo \"$@\" >> {}\ntest \"$3\" = @openai/codex@latest", home_ / "npm.log"));
  EXPECT_TRUE(run_tool_lifecycle_action({&facet("codex")}, "install"));
  EXPECT_EQ(home_.read("npm.log"), "i -g @openai/codex@latest\n");

  tool("bin/npm", "for n in 1 2 3 4 5 6 7 8 9 10; do echo \"line $n\" >&2; done; exit 3");
  const auto failed = run_tool_lifecycle_action({&facet("codex"), &facet("gemini")}, "install");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "line 3\nline 4\nline 5\nline 6\nline 7\nline 8\nline 9\nline 10");
  EXPECT_TRUE(temp_entries().empty());

  // The maker's installer comes first where there is one, npm taking over when it fails.
  const std::string script = must(build_lifecycle_script({&facet("claude")}, "install"));
  EXPECT_THAT(script, HasSubstr("--proto '=https' --proto-redir '=https'"));
  EXPECT_THAT(script,
              HasSubstr("'https://claude.ai/install.sh' -o \"$run_dir/claude-installer.sh\" && bash "
                        "\"$run_dir/claude-installer.sh\"; } || npm i -g @anthropic-ai/claude-code@latest "
                        "|| exit $?"));
}

TEST_F(ToolInstalls, HandsOnTheScriptsLinesWhileItRuns) {
  // The installer waits for a mark that only the handler of its first line makes: output read at the end
  // would leave it waiting until it gives up.
  const fs::path mark = home_ / "seen-first";
  tool("bin/npm",
       fmt::format("printf 'first\\n'\n"
                   "n=0; while [ ! -e {0} ]; do n=$((n+1)); [ $n -gt 100 ] && exit 7; /bin/sleep 0.05; done\n"
                   "printf 'bad \\377 byte\\r\\n' >&2\nprintf 'tail'",
                   mark.string()));
  std::vector<std::pair<bool, std::string>> lines;
  const auto done = run_tool_lifecycle_action({&facet("codex")}, "install", [&](const LifecycleLine& line) {
    lines.emplace_back(line.standard_error, line.text);
    if (line.text == "first") home_.write("seen-first", "");
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(lines, (std::vector<std::pair<bool, std::string>>{{false, "========== Codex =========="},
                                                              {false, "first"},
                                                              {true, "bad \xEF\xBF\xBD byte"},
                                                              {false, "tail"}}));
}

TEST_F(ToolInstalls, FindsFinishesAndRestoresVariablesOfTheStartUpFiles) {
  home_.write(".bashrc",
              "alias ll='ls -l'\nexport OPENAI_BASE_URL=https://other.test\nexport MY_OPENAI_KEY=x\n");
  home_.write(".config/environment.d/10-ai.conf", "OPENAI_API_KEY=\"sk-live\"\n");
  const std::vector<EnvConflict> found = check_env_conflicts(no_plan, "codex");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0],
            (EnvConflict{"OPENAI_BASE_URL", "https://other.test", "file", (home_ / ".bashrc").string()}));
  EXPECT_EQ(found[1].var_value, "sk-live");

  const BackupInfo backup = must(delete_env_vars(no_plan, found));
  struct stat info{};
  ASSERT_EQ(::stat(backup.backup_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(home_.read(".bashrc"), "alias ll='ls -l'\nexport MY_OPENAI_KEY=x\n");
  EXPECT_TRUE(check_env_conflicts(no_plan, "codex").empty());

  must(restore_env_backup(no_plan, backup.backup_path));
  EXPECT_EQ(home_.read(".bashrc"),
            "alias ll='ls -l'\nexport MY_OPENAI_KEY=x\nexport OPENAI_BASE_URL='https://other.test'\n");
  EXPECT_EQ(check_env_conflicts(no_plan, "codex").size(), 2u);

  // A path from the window or a backup may only name a start-up file.
  EnvConflict elsewhere = found[0];
  elsewhere.source_path = (home_ / ".ssh/config").string();
  EXPECT_THAT(delete_env_vars(no_plan, {elsewhere}).error(), HasSubstr("not a shell start-up file"));
}

/// What a shell that reads `file` holds in `name`, or "(unset)".
std::string value_in_shell(const Path& folder, std::string_view file, std::string_view name) {
  const std::string command =
      fmt::format("cd '{}' && /bin/sh -c '. ./{} >/dev/null 2>&1; printf %s \"${{{}-(unset)}}\"'",
                  folder.string(), file, name);
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[256];
  while (const std::size_t count = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, count);
  ::pclose(pipe);
  return out;
}

// The variables of a start-up file are read as the shell reads them, a comment after the value included.
TEST_F(ToolInstalls, AStartUpFileIsReadAsTheShellReadsIt) {
  home_.write(".bashrc",
              "export OPENAI_API_KEY=sk-1 # the work key\n"
              "OPENAI_BASE_URL=\"https://x.test/#frag\"  # comment\n"
              "export OPENAI_ORG='a b'#not a comment\n"
              "OPENAI_PROJECT=a\\ b\\#c;echo >/dev/null\n"
              "OPENAI_MODEL=\"say \\\"hi\\\" \\$x\"\n");
  const std::vector<EnvConflict> found = check_env_conflicts(no_plan, "codex");
  ASSERT_EQ(found.size(), 5u);
  EXPECT_EQ(found[0].var_value, "sk-1");
  for (const EnvConflict& conflict : found) {
    EXPECT_EQ(conflict.var_value, value_in_shell(home_.path(), ".bashrc", conflict.var_name))
        << conflict.var_name;
  }
}

// A backup is a file anyone may have edited: what it holds goes into a file that every new shell runs, so a
// name is a whole identifier and a value one quoted word, and a backup with anything else writes nothing.
TEST_F(ToolInstalls, ARestoredBackupWritesOnlyVariablesAndNeverShellCode) {
  const std::string bashrc = "alias ll='ls -l'\n";
  home_.write(".bashrc", bashrc);
  const std::string rc = (home_ / ".bashrc").string();
  const Path mark = home_ / "PWNED";
  const auto restore = [&](const std::vector<EnvConflict>& conflicts) {
    const Path file = home_.write(".quilvane/backups/env-backup-x.json",
                                  write_json(to_json(BackupInfo{"", "x", conflicts})));
    return restore_env_backup(no_plan, file.string());
  };
  const std::string touch = "touch " + mark.string();
  const struct {
    std::string name;
    std::string value;
    std::string error;
  } refused[] = {
      {"X=1; " + touch + " #", "v", "not a variable name"},
      {"X;" + touch, "v", "not a variable name"},
      {"$(" + touch + ")", "v", "not a variable name"},
      {"OPENAI KEY", "v", "not a variable name"},
      {"1X", "v", "not a variable name"},
      {"", "v", "not a variable name"},
      {"X\n" + touch, "v", "not a variable name"},
      {"OPENAI_API_KEY", "v\n" + touch, "line break"},
      {"OPENAI_API_KEY", std::string("v\0x", 3), "zero byte"},
  };
  for (const auto& c : refused) {
    // A good line ahead of the bad one is not written either.
    const auto restored =
        restore({{"OPENAI_BASE_URL", "https://ok.test", "file", rc}, {c.name, c.value, "file", rc}});
    ASSERT_FALSE(restored) << c.name;
    EXPECT_THAT(restored.error(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(home_.read(".bashrc"), bashrc) << c.name;
  }
  EXPECT_THAT(restore({{"X", "v", "file", (home_ / ".ssh/rc").string()}}).error(),
              HasSubstr("not a shell start-up file"));

  // Values that would run something unquoted are written as one single-quoted word that the shell reads back
  // exactly.
  const std::string values[] = {"$(" + touch + ")", "`" + touch + "`", "a'b; " + touch + " #", "x\\'\"$HOME",
                                "; " + touch};
  for (const std::string& value : values) {
    home_.write(".bashrc", bashrc);
    must(restore({{"OPENAI_API_KEY", value, "file", rc}}));
    EXPECT_EQ(value_in_shell(home_.path(), ".bashrc", "OPENAI_API_KEY"), value);
    EXPECT_EQ(check_env_conflicts(no_plan, "codex").at(0).var_value, value);
  }
  EXPECT_FALSE(fs::exists(mark));

  // A backup path that is not a regular file is refused at once.
  for (const OddFile kind : kOddFiles) {
    plant_odd_file(home_ / "odd.json", kind);
    const Deadline deadline(30);
    EXPECT_FALSE(restore_env_backup(no_plan, (home_ / "odd.json").string())) << odd_file_name(kind);
  }
}

/// What systemd's generator of the user environment makes of the environment.d files below `home`: each
/// name with its value, its output's quoting undone.
std::map<std::string, std::string> environment_d_values(const Path& home) {
  const auto done = run_process(
      {"/usr/bin/env", "-i", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
       "/usr/lib/systemd/user-environment-generators/30-systemd-environment-d-generator"},
      std::chrono::seconds(20));
  std::map<std::string, std::string> values;
  if (!done) {
    ADD_FAILURE() << done.error().text();
    return values;
  }
  if (done->exit_code != 0) ADD_FAILURE() << done->standard_error;
  for (std::string_view line : split_lines(done->standard_output)) {
    const auto equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view text = line.substr(equals + 1);
    std::string value;
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
      text = text.substr(1, text.size() - 2);
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
          value += text[i];
        } else if (const char c = text[++i]; c == 't') {
          value += '\t';
        } else if (c >= '0' && c <= '7' && i + 2 < text.size()) {
          value += static_cast<char>(std::stoi(std::string(text.substr(i, 3)), nullptr, 8));
          i += 2;
        } else {
          value += c;
        }
      }
    } else {
      value = std::string(text);
    }
    values.emplace(std::string(line.substr(0, equals)), std::move(value));
  }
  return values;
}

// An environment.d file is not read by a shell: what is restored into one is written in the syntax of
// systemd's generator, which reads each value back exactly, and what is found there is read as it reads it.
TEST_F(ToolInstalls, AnEnvironmentDFileIsWrittenAndReadAsSystemdReadsIt) {
  const Path conf = home_ / ".config/environment.d/10-ai.conf";
  const std::string values[] = {"sk-plain",
                                "it's",
                                "say \"hi\"",
                                "a\\b",
                                "a\\\\b",
                                "$HOME",
                                "${HOME}",
                                "$$",
                                "cost $5",
                                "a$",
                                "`id`",
                                "$(id)",
                                "#not a comment",
                                "x #y",
                                "  padded  ",
                                "tab\there",
                                "a=b;c|d&e>f",
                                "'quoted'",
                                "\"\"",
                                "\\$HOME",
                                "\xE2\x80\xA8line separator",
                                "\xC3\xA9\xF0\x9F\x98\x80",
                                "trailing\\",
                                "\x01\x7f",
                                "${HOME:-x}"};
  for (const std::string& value : values) {
    SCOPED_TRACE(value);
    home_.write(conf, "OTHER=kept\n");
    const Path file = home_.write(
        ".quilvane/backups/env-backup-x.json",
        write_json(to_json(BackupInfo{"", "x", {{"OPENAI_API_KEY", value, "file", conf.string()}}})));
    must(restore_env_backup(no_plan, file.string()));
    const auto read = environment_d_values(home_.path());
    ASSERT_TRUE(read.contains("OTHER")) << home_.read(conf);
    EXPECT_EQ(read.contains("OPENAI_API_KEY") ? read.at("OPENAI_API_KEY") : "(unset)", value)
        << home_.read(conf);
    EXPECT_EQ(check_env_conflicts(no_plan, "codex").at(0).var_value, value);
  }

  // Written by hand in the forms the generator takes: each is found with the value it gives.
  home_.write(conf,
              "OPENAI_API_KEY= sk-1  \n"
              "OPENAI_BASE_URL='https://x.test/$$a'\n"
              "OPENAI_ORG=\"a \\\"b\\\" \\\\ \\q\"\n"
              "OPENAI_PROJECT=a\\ b\\#c\n"
              "OPENAI_MODEL='a'b'c'\n");
  const auto read = environment_d_values(home_.path());
  const std::vector<EnvConflict> found = check_env_conflicts(no_plan, "codex");
  ASSERT_EQ(found.size(), 5u);
  for (const EnvConflict& conflict : found)
    EXPECT_EQ(conflict.var_value, read.at(conflict.var_name)) << conflict.var_name;

  // The generator refuses an assignment without a value: none is written.
  home_.write(conf, "OTHER=kept\n");
  const Path empty =
      home_.write(".quilvane/backups/env-backup-y.json",
                  write_json(to_json(BackupInfo{"", "y", {{"OPENAI_API_KEY", "", "file", conf.string()}}})));
  EXPECT_THAT(restore_env_backup(no_plan, empty.string()).error(), HasSubstr("cannot hold"));
  EXPECT_EQ(home_.read(conf), "OTHER=kept\n");
}

TEST_F(ToolInstalls, ATerminalOnAProviderGetsItsEnvironmentAndLeavesNothingBehind) {
  // The fake terminal runs what it is given ("-e" and the command) and records the environment it set.
  setenv("PATH", ((home_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
  tool("bin/fake-term", "shift\nexec \"$@\" </dev/null");
  // Claude Code gets the variables as its settings from the command line.
  tool("bin/claude", fmt::format("[ \"$1\" = --settings ] && cat \"$2\" > {}", home_ / "env.txt"));
  const Json settings =
      json(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-'quoted'","ANTHROPIC_BASE_URL":"https://r.test",)"
           R"("N":1}})");
  const auto env = provider_terminal_env(settings, "claude");
  ASSERT_EQ(env.size(), 2u);
  must(open_terminal_with_env(env, std::nullopt, std::string("fake-term")));
  for (int i = 0; i < 500 && !(fs::exists(home_ / "env.txt") && temp_entries().empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(json(home_.read("env.txt")),
            json(R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-'quoted'","ANTHROPIC_BASE_URL":"https://r.test"}})"));
  EXPECT_TRUE(temp_entries().empty());

  EXPECT_FALSE(open_terminal_with_env(env, std::nullopt, std::string("no-such-terminal-here")));
  EXPECT_TRUE(temp_entries().empty());

  // A window closed while Claude Code runs: the terminal hangs up on all it started, and the key goes too.
  const Path running = home_ / "running";
  tool("bin/claude", fmt::format("touch {}\nexec /bin/sleep 30", running));
  tool("bin/closing-term",
       fmt::format("shift\n\"$@\" </dev/null &\nwhile [ ! -e {} ]; do /bin/sleep 0.02; done\n"
                   "kill -HUP 0",
                   running));
  must(open_terminal_with_env(env, std::nullopt, std::string("closing-term")));
  for (int i = 0; i < 500 && !(fs::exists(running) && temp_entries().empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(temp_entries().empty());
}

TEST(ToolVersionText, ExtractsParsesAndOrdersVersions) {
  EXPECT_EQ(extract_version("claude 2.0.14 (Claude Code)"), "2.0.14");
  EXPECT_EQ(extract_version("v1.2.3-beta.1+x"), "1.2.3-beta.1");
  EXPECT_EQ(extract_version("no version"), "no version");
  EXPECT_EQ(extract_version("\xD9\xA1.\xD9\xA2.\xD9\xA3"), "\xD9\xA1.\xD9\xA2.\xD9\xA3");
  EXPECT_EQ(validated_version("1000.0.0"), std::nullopt);
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
}

}  // namespace
}  // namespace quilvane::test
