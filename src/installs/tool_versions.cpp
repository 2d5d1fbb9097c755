#include "installs/tool_versions.h"

#include <algorithm>
#include <filesystem>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "base/async.h"
#include "base/log.h"
#include "base/text.h"
#include "installs/windows_command_line.h"
#include "net/global_client.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;

std::mutex hosts_mutex;
std::optional<ReleaseHosts> test_hosts;

/// Unicode decimal digits of the common scripts, beside ASCII.
bool is_decimal_digit(char32_t c) {
  static constexpr char32_t kZeros[] = {0x30,   0x660,  0x6F0,  0x7C0,  0x966,   0x9E6,   0xA66,   0xAE6,
                                        0xB66,  0xBE6,  0xC66,  0xCE6,  0xD66,   0xE50,   0xED0,   0xF20,
                                        0x1040, 0x17E0, 0x1810, 0xFF10, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC};
  return std::ranges::any_of(kZeros, [c](char32_t zero) { return c >= zero && c <= zero + 9; });
}
bool is_word_char(char32_t c) { return c == '_' || is_alphanumeric(c) || is_decimal_digit(c); }

/// The length of a run of digits at the start of `text`, in bytes.
std::size_t digits_at(std::string_view text) {
  std::size_t size = 0;
  while (size < text.size()) {
    const Utf8Char c = decode_utf8(text.substr(size));
    if (c.status != Utf8Char::Status::Valid || !is_decimal_digit(c.code_point)) break;
    size += c.size;
  }
  return size;
}

/// The length of a version at the start of `text`, or 0.
std::size_t version_at(std::string_view text) {
  std::size_t at = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return 0;
      ++at;
    }
    const std::size_t run = digits_at(text.substr(at));
    if (run == 0) return 0;
    at += run;
  }
  if (at < text.size() && text[at] == '-') {
    std::size_t tail = at + 1;
    while (tail < text.size()) {
      const Utf8Char c = decode_utf8(text.substr(tail));
      if (c.status != Utf8Char::Status::Valid || !(is_word_char(c.code_point) || c.code_point == '.')) break;
      tail += c.size;
    }
    if (tail > at + 1) at = tail;
  }
  return at;
}

bool executable_file(const Path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void add_unique(std::vector<Path>& dirs, Path dir) {
  if (dir.empty() || !dir.is_absolute()) return;
  if (std::ranges::find(dirs, dir) == dirs.end()) dirs.push_back(std::move(dir));
}

/// Each `<dir>/<entry>/<below>` of the entries of `dir`.
void add_scan(std::vector<Path>& dirs, const Path& dir, std::string_view below) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) add_unique(dirs, entry.path() / below);
}

/// The login shell's `PATH`, asked once; none in a test home, where nothing of the user's is read.
const std::string& login_shell_path() {
  static const std::string path = [] {
    const auto shell = get_env("SHELL");
    if (test_home_dir() || !shell || !shell->starts_with('/')) return std::string();
    auto output = run_process({*shell, "-lc", "printf %s \"$PATH\""}, kToolCommandLimit);
    return output && output->exit_code == 0 ? output->standard_output : std::string();
  }();
  return path;
}

std::optional<Json> fetch_json(const std::string& url, net::HttpHeaders headers, std::chrono::seconds limit) {
  const bool testing = [] {
    std::lock_guard lock(hosts_mutex);
    return test_hosts.has_value();
  }();
  if (!testing && !url.starts_with("https://")) return std::nullopt;
  net::HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  request.timeout = limit;
  if (!testing) request.max_redirects = 0;
  const net::HttpClient client = net::get_global_http_client();
  auto body = block_on([&]() -> Task<std::optional<std::string>> {
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::nullopt;
    auto text = co_await net::read_body(*response->body, 8 * 1024 * 1024);
    if (!text) co_return std::nullopt;
    co_return std::move(*text);
  }());
  if (!body) return std::nullopt;
  auto parsed = parse_json(*body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

/// The first line a program prints, trimmed and without a trailing "/", or nothing when it fails.
std::optional<std::string> first_line_of(const std::vector<std::string>& command) {
  auto output = run_process(command, std::chrono::seconds(10));
  if (!output || output->exit_code != 0) return std::nullopt;
  std::string_view text = trim(output->standard_output);
  text = text.substr(0, text.find('\n'));
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

ReleaseHosts hosts() {
  ReleaseHosts found;
  {
    std::lock_guard lock(hosts_mutex);
    found = test_hosts.value_or(ReleaseHosts{});
  }
  if (found.npm_registry.empty())
    found.npm_registry = first_line_of({"npm", "config", "get", "registry"}).value_or("");
  if (found.pypi.empty()) {
    // pip's own name for its index's JSON API ("<index>/pypi"), without the "/pypi" the request adds back.
    if (auto api = first_line_of(
            {"python3", "-c", "from pip._internal.models.index import PyPI; print(PyPI.pypi_url)"});
        api && api->ends_with("/pypi")) {
      found.pypi = api->substr(0, api->size() - 5);
    }
  }
  return found;
}

std::optional<std::string> npm_latest(const InstallFacet& facet,
                                      const std::optional<std::string>& installed) {
  const std::string registry = hosts().npm_registry;
  if (registry.empty()) return std::nullopt;
  const auto document =
      fetch_json(registry + "/" + std::string(facet.npm_package), {}, std::chrono::seconds(15));
  if (!document) return std::nullopt;
  const JsonView tags = JsonView(*document)["dist-tags"];
  const auto latest = tags["latest"].string();
  if (!tags.is_object() || !latest) return std::nullopt;
  std::string best(*latest);
  if (installed && !facet.npm_extra_tag.empty() && compare_versions(*installed, best) > 0) {
    if (auto extra = tags[facet.npm_extra_tag].string(); extra && compare_versions(*extra, best) > 0)
      best = *extra;
  }
  return best;
}

std::optional<std::string> github_latest(std::string_view repo) {
  net::HttpHeaders headers;
  headers.push_back({"User-Agent", "quilvane"});
  headers.push_back({"Accept", "application/vnd.github+json"});
  const auto release = fetch_json(fmt::format("{}/repos/{}/releases/latest", hosts().github_api, repo),
                                  std::move(headers), std::chrono::seconds(15));
  if (!release || !release->is_object()) return std::nullopt;
  if (auto name = JsonView(*release)["name"].string()) {
    if (auto version = validated_version(extract_version(*name))) return version;
  }
  if (auto tag = JsonView(*release)["tag_name"].string()) {
    std::string_view rest = *tag;
    if (rest.starts_with('v')) rest.remove_prefix(1);
    return validated_version(rest);
  }
  return std::nullopt;
}

std::optional<std::string> pypi_latest(std::string_view package,
                                       const std::optional<std::string>& installed) {
  const std::string index = hosts().pypi;
  if (index.empty()) return std::nullopt;
  const auto document =
      fetch_json(fmt::format("{}/pypi/{}/json", index, package), {}, std::chrono::seconds(15));
  if (!document) return std::nullopt;
  const auto version = JsonView(*document)["info"]["version"].string();
  if (!version) return std::nullopt;
  if (installed && compare_versions(*installed, *version) > 0) return std::nullopt;
  return std::string(*version);
}

struct RunOutcome {
  enum Kind { Found, Broken, Missing } kind = Missing;
  std::string text;
};

/// `--version` of one executable, with `PATH` for the child and the time limit.
RunOutcome run_version(const Path& executable, const std::string& path_env) {
  const auto started = std::chrono::steady_clock::now();
  auto output = run_tool_version_command(executable.string(), path_env, kToolCommandLimit);
  if (!output) {
    // Only the time limit ends a run that started this late.
    if (std::chrono::steady_clock::now() - started >= kToolCommandLimit) {
      return {RunOutcome::Broken, fmt::format("Command timed out after {}s", kToolCommandLimit.count())};
    }
    return {RunOutcome::Missing, "not installed or not executable"};
  }
  const std::string out(trim(to_valid_utf8(output->standard_output)));
  const std::string err(trim(to_valid_utf8(output->standard_error)));
  if (output->exit_code != 0) {
    const std::string& text = err.empty() ? out : err;
    if (text.empty()) return {RunOutcome::Missing, "not installed or not executable"};
    return {RunOutcome::Broken, last_lines(text, 4)};
  }
  const std::string& text = out.empty() ? err : out;
  if (text.empty()) return {RunOutcome::Missing, "not installed or not executable"};
  return {RunOutcome::Found, extract_version(text)};
}

/// Every executable of the tool in the candidate folders, the first the `PATH` would run first.
std::vector<ToolInstallation> find_installations(const InstallFacet& facet, const std::string& path_env) {
  std::vector<ToolInstallation> found;
  std::optional<std::string> path_default;
  for (const Path& dir : searchable_path_entries(path_env)) {
    if (const Path file = dir / facet.tool; executable_file(file)) {
      std::error_code error;
      path_default = fs::canonical(file, error).string();
      if (error) path_default = file.string();
      break;
    }
  }
  for (const Path& dir : candidate_tool_dirs(facet, path_env)) {
    const Path file = dir / facet.tool;
    if (!executable_file(file)) continue;
    std::error_code error;
    std::string resolved = fs::canonical(file, error).string();
    if (error) resolved = file.string();
    if (std::ranges::find(found, resolved, &ToolInstallation::resolved) != found.end()) continue;
    ToolInstallation install;
    install.path = file.string();
    install.resolved = std::move(resolved);
    install.source = classify_install_source(file);
    install.is_path_default = path_default == install.resolved;
    found.push_back(std::move(install));
  }
  if (auto first = std::ranges::find_if(found, &ToolInstallation::is_path_default); first != found.end()) {
    std::rotate(found.begin(), first, first + 1);
  }
  return found;
}

}  // namespace

std::optional<Path> known_home_dir() {
  if (auto home = test_home_dir()) return home;
  auto home = get_env_path("HOME");
  if (!home || !home->is_absolute()) return std::nullopt;
  return home;
}

std::vector<Path> searchable_path_entries(std::string_view path) {
  std::vector<Path> entries;
  for (std::string_view entry : split(path, ":")) add_unique(entries, Path(std::string(entry)));
  return entries;
}

std::vector<Path> candidate_tool_dirs(const InstallFacet& facet, std::string_view path_env) {
  std::vector<Path> dirs;
  if (facet.tool == "grok") {
    if (auto dir = get_env_path("GROK_BIN_DIR")) add_unique(dirs, *dir);
  }
  if (const auto home = known_home_dir()) {
    for (std::string_view below : facet.home_bin_dirs) add_unique(dirs, *home / below);
    for (std::string_view below : {".local/bin", ".npm-global/bin", "n/bin", ".volta/bin",
                                   ".local/share/mise/shims", ".bun/bin", ".local/share/pnpm"}) {
      add_unique(dirs, *home / below);
    }
    add_scan(dirs, *home / ".local/share/mise/installs/node", "bin");
    add_scan(dirs, *home / ".nvm/versions/node", "bin");
    add_scan(dirs, *home / ".local/state/fnm_multishells", "bin");
  }
  for (const char* name : {"PNPM_HOME", "VOLTA_HOME", "NVM_BIN"}) {
    if (auto dir = get_env_path(name))
      add_unique(dirs, std::string_view(name) == "VOLTA_HOME" ? *dir / "bin" : *dir);
  }
  if (!test_home_dir()) {
    for (std::string_view dir : {"/usr/local/bin", "/usr/bin", "/bin", "/snap/bin"})
      add_unique(dirs, Path(dir));
  }
  for (Path& entry : searchable_path_entries(path_env)) add_unique(dirs, std::move(entry));
  return dirs;
}

std::string merged_path_env() {
  std::vector<Path> entries = searchable_path_entries(get_env("PATH").value_or(""));
  for (Path& entry : searchable_path_entries(login_shell_path())) add_unique(entries, std::move(entry));
  std::vector<std::string> texts;
  for (const Path& entry : entries) texts.push_back(entry.string());
  return join(texts, ":");
}

std::string classify_install_source(const Path& path) {
  const std::string text = ascii_lower(path.string());
  static constexpr std::pair<std::string_view, std::string_view> kRules[] = {
      {"/.nvm/", "nvm"},    {"/homebrew/", "homebrew"}, {"/cellar/", "homebrew"},  {"/.volta/", "volta"},
      {"/volta/", "volta"}, {"fnm_multishells", "fnm"}, {"/mise/", "mise"},        {"/.bun/", "bun"},
      {"/pnpm/", "pnpm"},   {"/site-packages/", "pip"}, {"/library/python", "pip"}};
  for (const auto& [needle, label] : kRules) {
    if (text.find(needle) != std::string::npos) return std::string(label);
  }
  return "system";
}

std::string extract_version(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t size = version_at(text.substr(at))) return std::string(text.substr(at, size));
    at += decode_utf8(text.substr(at)).size;
  }
  return std::string(text);
}

std::optional<ParsedVersion> parse_version(std::string_view text) {
  text = trim(text);
  text = text.substr(0, text.find('+'));
  const auto dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  const auto parts = split(core, ".");
  if (parts.size() != 3) return std::nullopt;
  ParsedVersion version;
  std::uint64_t* numbers[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t index = 0; index < 3; ++index) {
    if (parts[index].empty() || !std::ranges::all_of(parts[index], is_ascii_digit)) return std::nullopt;
    auto number = parse_number<std::uint64_t>(parts[index]);
    if (!number) return std::nullopt;
    *numbers[index] = *number;
  }
  if (dash != std::string_view::npos) {
    for (std::string_view piece : split(text.substr(dash + 1), ".")) version.pre_release.emplace_back(piece);
  }
  return version;
}

std::partial_ordering compare_versions(std::string_view a, std::string_view b) {
  const auto left = parse_version(a);
  const auto right = parse_version(b);
  if (!left || !right) return std::partial_ordering::unordered;
  if (auto order = std::tie(left->major, left->minor, left->patch) <=>
                   std::tie(right->major, right->minor, right->patch);
      order != 0) {
    return order;
  }
  if (left->pre_release.empty() || right->pre_release.empty()) {
    return right->pre_release.size() <=> left->pre_release.size() == 0 ? std::partial_ordering::equivalent
           : left->pre_release.empty()                                 ? std::partial_ordering::greater
                                                                       : std::partial_ordering::less;
  }
  auto numeric = [](const std::string& id) -> std::optional<std::uint64_t> {
    if (id.empty() || !std::ranges::all_of(id, is_ascii_digit)) return std::nullopt;
    return parse_number<std::uint64_t>(id);
  };
  const std::size_t common = std::min(left->pre_release.size(), right->pre_release.size());
  for (std::size_t index = 0; index < common; ++index) {
    const auto& x = left->pre_release[index];
    const auto& y = right->pre_release[index];
    const auto nx = numeric(x);
    const auto ny = numeric(y);
    std::strong_ordering order = std::strong_ordering::equal;
    if (nx && ny) {
      order = *nx <=> *ny;
    } else if (nx || ny) {
      order = nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      order = x <=> y;
    }
    if (order != 0) return order;
  }
  return left->pre_release.size() <=> right->pre_release.size();
}

std::optional<std::string> validated_version(std::string_view text) {
  const auto version = parse_version(text);
  if (!version || version->major > 999) return std::nullopt;
  return std::string(text);
}

std::string last_lines(std::string_view text, std::size_t count) {
  const auto lines = split_lines(text);
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  return join(std::vector<std::string_view>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()),
              "\n");
}

std::vector<const InstallFacet*> select_tools(const std::optional<std::vector<std::string>>& requested) {
  std::vector<const InstallFacet*> tools;
  for (const InstallFacet& facet : install_facets()) {
    if (!requested || std::ranges::find(*requested, facet.tool) != requested->end()) tools.push_back(&facet);
  }
  return tools;
}

ToolVersion get_tool_version(const InstallFacet& facet) {
  ToolVersion result;
  result.name = std::string(facet.tool);
  const std::string path_env = merged_path_env();
  std::optional<std::string> broken;
  for (const ToolInstallation& install : find_installations(facet, path_env)) {
    const RunOutcome outcome = run_version(install.path, path_env);
    if (outcome.kind == RunOutcome::Found) {
      result.version = outcome.text;
      break;
    }
    if (outcome.kind == RunOutcome::Broken && !broken) broken = outcome.text;
  }
  if (!result.version) {
    result.installed_but_broken = broken.has_value();
    result.error = broken.value_or("not installed or not executable");
  }
  result.latest_version = latest_tool_version(facet, result.version);
  return result;
}

ToolInstallationProbe probe_tool_installation(const InstallFacet& facet) {
  ToolInstallationProbe probe;
  probe.tool = std::string(facet.tool);
  const std::string path_env = merged_path_env();
  probe.installs = find_installations(facet, path_env);
  std::vector<std::string> versions;
  for (ToolInstallation& install : probe.installs) {
    const RunOutcome outcome = run_version(install.path, path_env);
    install.runnable = outcome.kind == RunOutcome::Found;
    if (install.runnable) {
      install.version = outcome.text;
      versions.push_back(outcome.text);
    } else if (outcome.kind == RunOutcome::Broken) {
      install.error = outcome.text;
    }
  }
  probe.is_conflict = probe.installs.size() > 1;
  probe.needs_confirmation = probe.installs.size() > 1;
  // What an update runs: the tool's own updater on the installation the shell runs, else a fresh install.
  if (!facet.self_update.empty() && !probe.installs.empty()) {
    probe.command =
        fmt::format("'{}' {}", replace_all(probe.installs.front().path, "'", "'\\''"), facet.self_update);
    probe.anchored = true;
  } else if (!facet.npm_package.empty()) {
    probe.command = fmt::format("npm i -g {}@latest", facet.npm_package);
  }
  return probe;
}

void set_release_hosts_for_tests(std::optional<ReleaseHosts> hosts) {
  std::lock_guard lock(hosts_mutex);
  test_hosts = std::move(hosts);
}

std::optional<std::string> latest_tool_version(const InstallFacet& facet,
                                               const std::optional<std::string>& installed) {
  std::optional<std::string> latest;
  if (!facet.npm_package.empty()) latest = npm_latest(facet, installed);
  if (!latest && !facet.github_repo.empty()) latest = github_latest(facet.github_repo);
  if (!latest && !facet.pypi_package.empty()) latest = pypi_latest(facet.pypi_package, installed);
  return latest;
}

}  // namespace quilvane
