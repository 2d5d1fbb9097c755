/*
 * Runs each tool's executable with `--version`, cuts the version out of what it prints, and asks
 * the release channels for the latest one. A listing makes one ReleaseChannels and passes it from
 * tool to tool, so addresses and unreachable hosts found for one tool serve the next. The
 * installed version is read first because the npm and PyPI answers are weighed against it. Probing
 * takes another path: it lists the distinct executables, marks the one `PATH` runs, and has the
 * update command planned from that list. The state shared between calls here is the test hosts,
 * guarded by a mutex.
 */
#include "installs/tool_versions.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "base/async.h"
#include "base/log.h"
#include "base/semantic_version.h"
#include "base/text.h"
#include "installs/tool_commands.h"
#include "installs/windows_command_line.h"
#include "net/global_client.h"
#include "platform/environment.h"
#include "platform/process.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;

// Guards test_hosts, which a test may set while another thread starts a listing.
std::mutex hosts_mutex;
std::optional<ReleaseHosts> test_hosts;

/// Unicode decimal digits of the common scripts, beside ASCII.
bool is_decimal_digit(char32_t c) {
  // Each entry is a script's zero, with its digits 1 to 9 in the nine code points after it: 0x663
  // falls in 0x660 to 0x669, so it is a digit.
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
  // Needs three runs of digits with a "." between them: "1.2.3" gives 5, while "1.2" gives 0
  // because no third part follows.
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
    // A "-" counts only with something after it: "1.2.3-" stays at 5 bytes, "1.2.3-beta.1" takes
    // all 12. A second "-" ends the tail, so "1.2.3-rc-2" gives "1.2.3-rc".
    if (tail > at + 1) at = tail;
  }
  return at;
}

/// The first line a program prints, trimmed and without a trailing "/", or nothing when it fails.
std::optional<std::string> first_line_of(const std::vector<std::string>& command) {
  auto output = run_process(command, std::chrono::seconds(10));
  if (!output || output->exit_code != 0) return std::nullopt;
  std::string_view text = trim(output->standard_output);
  // Callers append "/..." to this text, so a trailing slash left on would double the separator in
  // the request's address.
  text = text.substr(0, text.find('\n'));
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

/// How long a channel may take to begin its answer: one that does not, by then, is not reached.
constexpr std::chrono::seconds kChannelHeadLimit{5};

/// "scheme://host:port" of a URL: what a failure to connect is a failure of.
std::string_view origin_of(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  return url.substr(0, url.find('/', scheme + 3));
}

/// The release channels as one listing asks them: each address read once, when first needed (the user's npm
/// and pip are asked for theirs), and a host that could not be reached answered for at once after.
class ReleaseChannels {
 public:
  ReleaseChannels() {
    // The hosts are copied under the lock, so one listing keeps the same addresses even if a test
    // changes them meanwhile.
    std::lock_guard lock(hosts_mutex);
    configured_ = test_hosts.value_or(ReleaseHosts{});
    testing_ = test_hosts.has_value();
  }

  /// The latest version from the tool's channels, in their order; nothing when none answers, and then
  /// `unreached` holds why, when a channel asked could not be reached.
  std::optional<std::string> latest(const InstallFacet& facet, const std::optional<std::string>& installed,
                                    std::optional<Warning>& unreached) {
    std::optional<std::string> latest;
    if (!facet.npm_package.empty()) latest = npm_latest(facet, installed, unreached);
    if (!latest && !facet.github_repo.empty()) latest = github_latest(facet.github_repo, unreached);
    if (!latest && !facet.pypi_package.empty())
      latest = pypi_latest(facet.pypi_package, installed, unreached);
    // An earlier channel may have failed before a later one answered; its warning is dropped,
    // since a version is known after all.
    if (latest) unreached.reset();
    return latest;
  }

 private:
  /// The document at `url`; nothing when there is none, with why in `unreached` when the host was not
  /// reached.
  std::optional<Json> fetch_json(const std::string& url, net::HttpHeaders headers, std::chrono::seconds limit,
                                 std::optional<Warning>& unreached) {
    if (!testing_ && !url.starts_with("https://")) return std::nullopt;
    const std::string origin(origin_of(url));
    // An origin that failed once in this listing is not tried again, which saves its time limit
    // for every further tool. The stored warning is handed out instead, unless an earlier channel
    // already left one.
    if (const auto known = unreachable_.find(origin); known != unreachable_.end()) {
      if (!unreached) unreached = known->second;
      return std::nullopt;
    }
    net::HttpRequest request;
    request.url = url;
    request.headers = std::move(headers);
    request.timeout = limit;
    // The smaller limit wins: a request allowed 15 seconds in all still has to begin its answer
    // within 5.
    request.head_timeout = std::min<std::chrono::milliseconds>(limit, kChannelHeadLimit);
    if (!testing_) request.max_redirects = 0;
    const net::HttpClient client = net::get_global_http_client();
    std::optional<net::HttpError> failed;
    // The closure holds references to locals and is itself a temporary. Both outlive the task
    // because block_on finishes it within this statement; a task kept for later would be left with
    // dangling references.
    auto body = block_on([&]() -> Task<std::optional<std::string>> {
      auto response = co_await client.send(std::move(request));
      if (!response) {
        failed = std::move(response.error());
        co_return std::nullopt;
      }
      // The body is capped at 8 MiB, so a huge answer cannot fill memory. Going over it ends as
      // TooLarge, which does not mark the host as unreachable.
      auto text = co_await net::read_body(*response->body, 8 * 1024 * 1024);
      if (!text) {
        failed = std::move(text.error());
        co_return std::nullopt;
      }
      co_return std::move(*text);
    }());
    using Kind = net::HttpError::Kind;
    // A request this side could not make, or an answer too long, says nothing of the host.
    if (failed && failed->kind != Kind::Invalid && failed->kind != Kind::TooLarge &&
        failed->kind != Kind::Cancelled) {
      log::info("[Tools] {} 无法访问: {}", origin, failed->text);
      Warning why = warning(failed->told().value_or(Told::Failed), {}, failed->text);
      // Copied here before the next line moves it into the map. The first failure is the one
      // reported, so a later channel's does not replace it.
      if (!unreached) unreached = why;
      unreachable_.emplace(origin, std::move(why));
    }
    if (!body) return std::nullopt;
    auto parsed = parse_json(*body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  const std::string& npm_registry() {
    // The optional is filled even when npm gives nothing, so an empty text means "asked, no
    // registry" and npm is not run again for the next tool.
    if (!npm_registry_) {
      npm_registry_ = configured_.npm_registry;
      if (npm_registry_->empty())
        npm_registry_ = first_line_of({"npm", "config", "get", "registry"}).value_or("");
    }
    return *npm_registry_;
  }

  const std::string& pypi() {
    if (!pypi_) {
      pypi_ = configured_.pypi;
      // pip's own name for its index's JSON API ("<index>/pypi"), without the "/pypi" the request adds back.
      if (pypi_->empty()) {
        if (auto api = first_line_of(
                {"python3", "-c", "from pip._internal.models.index import PyPI; print(PyPI.pypi_url)"});
            api && api->ends_with("/pypi")) {
          // The 5 is the length of "/pypi", which the condition above has just checked for, so the
          // subtraction cannot go below zero.
          pypi_ = api->substr(0, api->size() - 5);
        }
      }
    }
    return *pypi_;
  }

  std::optional<std::string> npm_latest(const InstallFacet& facet,
                                        const std::optional<std::string>& installed,
                                        std::optional<Warning>& unreached) {
    const std::string& registry = npm_registry();
    if (registry.empty()) return std::nullopt;
    const auto document =
        fetch_json(registry + "/" + std::string(facet.npm_package), {}, std::chrono::seconds(15), unreached);
    if (!document) return std::nullopt;
    const JsonView tags = JsonView(*document)["dist-tags"];
    const auto latest = tags["latest"].string();
    if (!tags.is_object() || !latest) return std::nullopt;
    std::string best(*latest);
    // The extra tag matters only to someone already ahead of "latest". Installed 2.1.0 with latest
    // 2.0.5 and extra 2.2.0 gives 2.2.0; an extra of 2.0.1 leaves 2.0.5. An installed 2.0.0 is
    // offered 2.0.5 whatever the extra tag holds.
    if (installed && !facet.npm_extra_tag.empty() && compare_semantic_versions(*installed, best) > 0) {
      if (auto extra = tags[facet.npm_extra_tag].string();
          extra && compare_semantic_versions(*extra, best) > 0)
        best = *extra;
    }
    return best;
  }

  std::optional<std::string> github_latest(std::string_view repo, std::optional<Warning>& unreached) {
    net::HttpHeaders headers;
    // GitHub's API refuses requests that carry no User-Agent.
    headers.push_back({"User-Agent", "quilvane"});
    headers.push_back({"Accept", "application/vnd.github+json"});
    const auto release = fetch_json(fmt::format("{}/repos/{}/releases/latest", configured_.github_api, repo),
                                    std::move(headers), std::chrono::seconds(15), unreached);
    if (!release || !release->is_object()) return std::nullopt;
    if (auto name = JsonView(*release)["name"].string()) {
      // extract_version returns the whole text when it finds no version, so the check is what
      // rejects a name such as "Spring release" and lets the tag be tried. "Tool v1.4.0" gives
      // "1.4.0" here.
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
                                         const std::optional<std::string>& installed,
                                         std::optional<Warning>& unreached) {
    const std::string& index = pypi();
    if (index.empty()) return std::nullopt;
    const auto document =
        fetch_json(fmt::format("{}/pypi/{}/json", index, package), {}, std::chrono::seconds(15), unreached);
    if (!document) return std::nullopt;
    const auto version = JsonView(*document)["info"]["version"].string();
    if (!version) return std::nullopt;
    // An installed version newer than the published one leaves nothing to offer: with 1.3.0
    // installed and 1.2.9 published, no latest version is given rather than a step back.
    if (installed && compare_semantic_versions(*installed, *version) > 0) return std::nullopt;
    return std::string(*version);
  }

  ReleaseHosts configured_;
  bool testing_ = false;
  std::optional<std::string> npm_registry_;
  std::optional<std::string> pypi_;
  // Keyed by origin, not by full address, so one failed package request answers for all others on
  // the same host and port. It lasts as long as the listing, and the next listing tries the host
  // afresh.
  std::map<std::string, Warning, std::less<>> unreachable_;
};

}  // namespace

std::string extract_version(std::string_view text) {
  // Tries a match at each character from the left: in "tool v10.2.3 (x)" the first to succeed is
  // the "1", giving "10.2.3" rather than "0.2.3".
  for (std::size_t at = 0; at < text.size();) {
    if (const std::size_t size = version_at(text.substr(at))) return std::string(text.substr(at, size));
    at += decode_utf8(text.substr(at)).size;
  }
  return std::string(text);
}

std::optional<std::string> validated_version(std::string_view text) {
  const auto version = parse_semantic_version(text);
  // The bound keeps out versions that begin with a year: "2024.1.0" gives nothing, "999.0.0"
  // passes.
  if (!version || version->major > 999) return std::nullopt;
  return std::string(text);
}

std::string last_lines(std::string_view text, std::size_t count) {
  const auto lines = split_lines(text);
  // Compared before subtracting because the sizes are unsigned: 6 lines with a count of 4 start at
  // 2, while 3 lines start at 0 instead of wrapping round.
  const std::size_t from = lines.size() > count ? lines.size() - count : 0;
  return join(std::vector<std::string_view>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()),
              "\n");
}

std::vector<const InstallFacet*> select_tools(const std::optional<std::vector<std::string>>& requested) {
  std::vector<const InstallFacet*> tools;
  for (const InstallFacet& facet : install_facets()) {
    // No list selects every tool, but a list that is present and empty selects none. Unknown ids
    // are ignored and a repeated id gives its tool once, since the loop goes over the table.
    if (!requested || std::ranges::find(*requested, facet.tool) != requested->end()) tools.push_back(&facet);
  }
  return tools;
}

namespace {

std::string timed_out_text() { return fmt::format("Command timed out after {}s", kToolCommandLimit.count()); }

bool timed_out(const AppError& error) { return error.os_error() == std::errc::timed_out; }

// The text is the version when Found and the reason otherwise. The default, Missing with no text,
// stands for "not run yet" in tool_version.
struct RunOutcome {
  enum Kind { Found, Broken, Missing } kind = Missing;
  std::string text;
};

/// `--version` of one executable, with `PATH` for the child and the time limit: a hung tool is broken, not
/// waited for.
RunOutcome run_version(const Path& executable, const std::string& path_env) {
  auto output = run_tool_version_command(executable.string(), path_env, kToolCommandLimit);
  if (!output) {
    if (timed_out(output.error())) return {RunOutcome::Broken, timed_out_text()};
    return {RunOutcome::Missing, "not installed or not executable"};
  }
  const std::string out(trim(to_valid_utf8(output->standard_output)));
  const std::string err(trim(to_valid_utf8(output->standard_error)));
  if (output->exit_code != 0) {
    // A failed run is judged by its error output first, a successful one below by its standard
    // output first; the other stream is used when the preferred one is blank. A run that prints
    // nothing at all counts as Missing, whatever its exit code.
    const std::string& text = err.empty() ? out : err;
    if (text.empty()) return {RunOutcome::Missing, "not installed or not executable"};
    return {RunOutcome::Broken, last_lines(text, 4)};
  }
  const std::string& text = out.empty() ? err : out;
  if (text.empty()) return {RunOutcome::Missing, "not installed or not executable"};
  return {RunOutcome::Found, extract_version(text)};
}

/// The first candidate that answers its version; else the first failure's text, else not installed.
RunOutcome version_via_candidates(const InstallFacet& facet, const std::string& path_env) {
  std::optional<std::string> failure;
  for (const Path& dir : candidate_tool_dirs(facet, path_env)) {
    const Path file = dir / facet.tool;
    if (!is_executable_file(file)) continue;
    RunOutcome outcome = run_version(file, child_path_env(dir, path_env));
    if (outcome.kind == RunOutcome::Found) return outcome;
    // Keeps the first broken candidate's reason and goes on, since a later folder may hold a copy
    // that works. Missing candidates leave no reason behind.
    if (outcome.kind == RunOutcome::Broken && !failure) failure = std::move(outcome.text);
  }
  if (failure) return {RunOutcome::Broken, std::move(*failure)};
  return {RunOutcome::Missing, "not installed or not executable"};
}

}  // namespace

namespace {

ToolVersion tool_version(const InstallFacet& facet, ReleaseChannels& channels) {
  ToolVersion result;
  result.name = std::string(facet.tool);
  const std::string path_env = merged_path_env();
  RunOutcome outcome;
  if (const auto found = default_tool_executable(facet, path_env))
    outcome = run_version(found->path, path_env);
  // Only Missing leads to the other folders. A default that is Broken is reported as such, because
  // it is the copy the user really runs, even if a working one lies elsewhere.
  if (outcome.kind == RunOutcome::Missing) outcome = version_via_candidates(facet, path_env);
  if (outcome.kind == RunOutcome::Found) {
    result.version = outcome.text;
  } else {
    result.error = outcome.text;
    result.installed_but_broken = outcome.kind == RunOutcome::Broken;
  }
  // Must follow the step that fills result.version, which the channels compare with what they
  // publish.
  result.latest_version = channels.latest(facet, result.version, result.latest_error);
  return result;
}

}  // namespace

ToolVersion get_tool_version(const InstallFacet& facet) {
  ReleaseChannels channels;
  return tool_version(facet, channels);
}

std::vector<ToolVersion> get_tool_versions_of(const std::vector<const InstallFacet*>& facets) {
  ReleaseChannels channels;
  std::vector<ToolVersion> versions;
  for (const InstallFacet* facet : facets) versions.push_back(tool_version(*facet, channels));
  return versions;
}

std::vector<ToolInstallation> probe_tool_installations_of(const InstallFacet& facet) {
  const std::string path_env = merged_path_env();
  const auto path_default = default_tool_executable(facet, path_env);
  std::vector<ToolInstallation> found;
  for (const Path& dir : candidate_tool_dirs(facet, path_env)) {
    const Path file = dir / facet.tool;
    if (!is_executable_file(file)) continue;
    std::error_code error;
    // The overload with an error code does not throw for a file that cannot be resolved; it
    // returns an empty path, so the file's own path takes its place below. Otherwise all such
    // files would look like repeats of each other.
    std::string resolved = fs::canonical(file, error).string();
    if (error) resolved = file.string();
    // Two folders that link to one file give one entry, under the path of the folder searched
    // first.
    if (std::ranges::find(found, resolved, &ToolInstallation::resolved) != found.end()) continue;
    ToolInstallation install;
    install.path = file.string();
    install.resolved = std::move(resolved);
    install.source = classify_install_source(file);
    // Compared by resolved path, so the default is recognised even when `PATH` reaches it through
    // another link. As resolved paths do not repeat in the list, at most one entry is the default.
    install.is_path_default = path_default && path_default->resolved.string() == install.resolved;
    auto output = run_tool_version_command(install.path, child_path_env(dir, path_env), kToolCommandLimit);
    if (!output) {
      install.error = timed_out(output.error()) ? timed_out_text() : output.error().text();
    } else if (output->exit_code == 0) {
      // A run that says nothing still ran: its version is the empty text.
      const std::string out(trim(to_valid_utf8(output->standard_output)));
      const std::string text = out.empty() ? std::string(trim(to_valid_utf8(output->standard_error))) : out;
      install.version = text.empty() ? std::string() : extract_version(text);
      install.runnable = true;
    } else {
      const std::string err(trim(to_valid_utf8(output->standard_error)));
      const std::string text = err.empty() ? std::string(trim(to_valid_utf8(output->standard_output))) : err;
      // A failed run that prints nothing keeps both its version and its error unset; runnable
      // staying false is the sign of it.
      if (!text.empty()) install.error = last_lines(text, 4);
    }
    found.push_back(std::move(install));
  }
  // The default first; the others keep the order they were found in.
  if (auto first = std::ranges::find_if(found, &ToolInstallation::is_path_default); first != found.end()) {
    // Moves one entry to the front without reordering the rest: A, B, D, C with D the default
    // becomes D, A, B, C.
    std::rotate(found.begin(), first, first + 1);
  }
  return found;
}

bool installations_are_ambiguous(const std::vector<ToolInstallation>& installs) {
  if (installs.size() < 2) return false;
  // An unset version differs from any text, the empty one included, so a failed copy beside one
  // that ran counts as a difference. Two copies that both failed do not differ.
  const bool versions_differ = std::ranges::any_of(
      installs, [&](const ToolInstallation& install) { return install.version != installs.front().version; });
  const bool some_run = std::ranges::any_of(installs, &ToolInstallation::runnable);
  const bool some_fail = !std::ranges::all_of(installs, &ToolInstallation::runnable);
  return versions_differ || (some_run && some_fail);
}

ToolInstallationProbe probe_tool_installation(const InstallFacet& facet) {
  ToolInstallationProbe probe;
  probe.tool = std::string(facet.tool);
  probe.installs = probe_tool_installations_of(facet);
  probe.is_conflict = installations_are_ambiguous(probe.installs);
  // Planned from the same list that is returned, so the command shown belongs to the installations
  // shown with it.
  UpdatePlan plan = plan_tool_update_command(facet, probe.installs);
  probe.command = std::move(plan.command);
  probe.anchored = plan.anchored;
  probe.needs_confirmation = plan.needs_confirmation;
  return probe;
}

void set_release_hosts_for_tests(std::optional<ReleaseHosts> hosts) {
  // Passing nothing brings the ordinary hosts back. Listings already begun keep the addresses they
  // copied.
  std::lock_guard lock(hosts_mutex);
  test_hosts = std::move(hosts);
}

}  // namespace quilvane
