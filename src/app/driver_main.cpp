// The whole application without a window, for end-to-end tests and benchmarks: see shell/headless.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>

#include "app/application.h"
#include "base/json.h"
#include "commands/command_effects.h"
#include "commands/command_groups.h"
#include "installs/tool_versions.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/read_hook.h"
#include "settings/app_directory.h"
#include "shell/headless/headless_shell.h"

namespace {

using namespace quilvane;

/// A test serves its own releases, signed with a key it made, when its home holds `updater.json`:
/// `{"endpoints": ["http://127.0.0.1:<port>/latest.json"], "publicKey": "<Base64 of the .pub file>"}`.
/// Only the driver reads it, and only in a test home; the program a user starts keeps the build's source.
Result<UpdateSource> test_update_source(const Path& home) {
  const auto text = TRY(read_text_file_if_exists(home / "updater.json"));
  if (!text) return build_update_source();
  const auto parsed = parse_json(*text);
  if (!parsed) return fail_message("{}", parsed.error());
  const JsonView file(*parsed);
  UpdateSource source;
  for (const Json& endpoint : file["endpoints"].items())
    source.endpoints.emplace_back(JsonView(endpoint).text());
  source.public_key = std::string(file["publicKey"].text());
  return source;
}

/// A test serves the tools' release channels itself when its home holds `release-hosts.json`:
/// `{"npmRegistry": "http://127.0.0.1:<port>", "githubApi": ..., "pypi": ...}`. Whatever it does not name (or
/// everything, without the file) goes to a closed port on this machine, so that a test that opens the Tools
/// screen sends nothing beyond it.
Result<void> use_test_release_hosts(const Path& home) {
  constexpr std::string_view kNowhere = "http://127.0.0.1:9";
  ReleaseHosts hosts;
  hosts.npm_registry = kNowhere;
  hosts.github_api = kNowhere;
  hosts.pypi = kNowhere;
  const auto text = TRY(read_text_file_if_exists(home / "release-hosts.json"));
  if (text) {
    const auto parsed = parse_json(*text);
    if (!parsed) return fail_message("{}", parsed.error());
    const JsonView file(*parsed);
    if (auto npm = file["npmRegistry"].string()) hosts.npm_registry = std::string(*npm);
    if (auto github = file["githubApi"].string()) hosts.github_api = std::string(*github);
    if (auto pypi = file["pypi"].string()) hosts.pypi = std::string(*pypi);
  }
  set_release_hosts_for_tests(hosts);
  return {};
}

/// Whether `file` lies below `folder`, both as named.
bool lies_below(const Path& file, const Path& folder) {
  const Path relative = file.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != "..";
}

/// A test learns of each write made as given, under no laid-over plan, of a file in its home but outside the
/// program's own folder, when `QUILVANE_TEST_UNPLANNED_WRITES` names a file: a line of the path appended to
/// it for each. Only the driver does this; the program a user starts has no such switch.
void note_unplanned_writes(const Path& home) {
  const std::optional<Path> log = get_env_path("QUILVANE_TEST_UNPLANNED_WRITES");
  if (!log) return;
  set_unplanned_write_hook([home, log = *log](const Path& written) {
    if (!lies_below(written, home) || lies_below(written, get_app_config_dir()) ||
        lies_below(written, get_default_app_config_dir()))
      return;
    static std::mutex appending;
    const std::lock_guard lock(appending);
    std::ofstream(log, std::ios::app) << path_text(written) << '\n';
  });
}

}  // namespace

constexpr std::string_view kUsage =
    "usage: quilvane-driver [--list-commands | --list-command-effects | --help]\n"
    "\n"
    "Runs the application without a window in the home that QUILVANE_TEST_HOME names, reading one JSON\n"
    "request a line on standard input and writing one JSON answer or event a line on standard output.\n"
    "QUILVANE_TEST_UNPLANNED_WRITES names a file to which each write made as given there is appended.\n"
    "  --list-commands          prints the registered command names, one a line\n"
    "  --list-command-effects   prints each command with what it writes, a tab between\n";

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--list-commands") != 0 &&
      std::strcmp(argv[1], "--list-command-effects") != 0) {
    std::fprintf(stderr, "quilvane-driver: unknown argument %s\n", argv[1]);
    std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
    return 2;
  }
  if (argc > 1 && std::strcmp(argv[1], "--list-commands") == 0) {
    for (std::string_view name : command_table().names())
      std::printf("%.*s\n", static_cast<int>(name.size()), name.data());
    return 0;
  }
  // The commands with what each writes, for the tests that loop over the writing ones: "name<TAB>writes".
  if (argc > 1 && std::strcmp(argv[1], "--list-command-effects") == 0) {
    for (std::string_view name : command_table().names()) {
      const std::string_view writes = command_writes_text(command_writes(name).value_or(kWritesNothing));
      std::printf("%.*s\t%.*s\n", static_cast<int>(name.size()), name.data(), static_cast<int>(writes.size()),
                  writes.data());
    }
    return 0;
  }
  const auto home = test_home_dir();
  if (!home) {
    std::fprintf(stderr, "quilvane-driver runs only in a test home: set QUILVANE_TEST_HOME\n");
    return 2;
  }
  auto updates = test_update_source(*home);
  if (!updates) {
    std::fprintf(stderr, "updater.json of the test home cannot be read: %s\n",
                 updates.error().text().c_str());
    return 2;
  }
  if (auto hosts = use_test_release_hosts(*home); !hosts) {
    std::fprintf(stderr, "release-hosts.json of the test home cannot be read: %s\n",
                 hosts.error().text().c_str());
    return 2;
  }
  note_unplanned_writes(*home);
  HeadlessShell shell(stdin, stdout);
  run_application(shell, std::move(*updates));
}
