#include "installs/tool_actions.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "base/told_kinds.h"
#include "installs/tool_commands.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace quilvane {
namespace {

namespace fs = std::filesystem;

bool is_shell_name(std::string_view name) {
  return !name.empty() && !is_ascii_digit(name.front()) &&
         std::ranges::all_of(name, [](char c) { return is_ascii_alphanumeric(c) || c == '_'; });
}

/// An assignment line of a start-up file: "export NAME=value" or "NAME=value"; the name, else nothing.
std::optional<std::string> assigned_name(std::string_view line) {
  line = trim(line);
  if (auto rest = strip_prefix(line, "export ")) line = trim_start(*rest);
  const auto equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, equals);
  if (!is_shell_name(name)) return std::nullopt;
  return std::string(name);
}

/// The value of an assignment as the shell reads it: one word, made of plain characters, backslash escapes
/// and quoted parts, that ends at the first blank or operator outside quotes, so that "A=1 # note" is "1".
/// Expansions stay as they are written.
std::string shell_word(std::string_view text) {
  std::string word;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
        c == ')') {
      break;
    }
    if (c == '\\') {
      if (++i < text.size()) word += text[i];
    } else if (c == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      word += text.substr(i + 1, end == std::string_view::npos ? std::string_view::npos : end - i - 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size() &&
            std::string_view("$`\"\\").find(text[i + 1]) != std::string_view::npos) {
          ++i;
        }
        word += text[i];
      }
    } else {
      word += c;
    }
  }
  return word;
}

/// The value of an environment.d assignment as systemd's generator reads it: blanks around it dropped, a
/// single- or double-quoted part only at its start (in double quotes a backslash escapes `"`, `\`, `` ` ``
/// and
/// `$`; outside quotes it escapes any character), and "$$" for a dollar sign. Other expansions stay as they
/// are written.
std::string environment_d_word(std::string_view text) {
  text = trim_start(text);
  std::string word;
  std::size_t kept = 0;  // the length without the trailing blanks of an unquoted part
  std::size_t i = 0;
  if (!text.empty() && (text.front() == '\'' || text.front() == '"')) {
    const char quote = text.front();
    for (i = 1; i < text.size() && text[i] != quote; ++i) {
      if (quote == '"' && text[i] == '\\' && i + 1 < text.size() &&
          std::string_view("\"\\`$").find(text[i + 1]) != std::string_view::npos) {
        ++i;
      }
      word += text[i];
    }
    ++i;
    kept = word.size();
  }
  for (; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    word += text[i];
    if (text[i] != ' ' && text[i] != '\t') kept = word.size();
  }
  word.resize(kept);
  std::string value;
  for (std::size_t j = 0; j < word.size(); ++j) {
    value += word[j];
    if (word[j] == '$' && j + 1 < word.size() && word[j + 1] == '$') ++j;
  }
  return value;
}

/// A value written for systemd's generator to read back exactly: double-quoted, with `"`, `\` and `` ` ``
/// escaped and each `$` doubled, so that nothing in it expands.
std::string environment_d_quote(std::string_view value) {
  std::string quoted = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\' || c == '`') quoted += '\\';
    if (c == '$') quoted += '$';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

/// The value of an assignment line, as the file's own reader reads it: a shell, or systemd's generator for
/// an environment.d file.
std::string assigned_value(std::string_view line, bool shell) {
  line = trim(line);
  const std::string_view value = line.substr(line.find('=') + 1);
  return shell ? shell_word(value) : environment_d_word(value);
}

bool matches_app(std::string_view name, std::string_view app) {
  const std::string upper = ascii_upper(name);
  const std::string lower = ascii_lower(app);
  if (lower == "claude") return upper.starts_with("ANTHROPIC");
  if (lower == "codex") return upper.starts_with("OPENAI");
  if (lower == "gemini") return upper.starts_with("GEMINI") || upper.starts_with("GOOGLE_GEMINI");
  if (lower == "grok" || lower == "grokbuild") return upper == "XAI_API_KEY" || upper == "GROK_DEFAULT_MODEL";
  return false;
}

/// `path` when it is one of the start-up files; a path from the window or a backup may name no other.
std::optional<Path> known_environment_file(std::string_view path) {
  for (const Path& file : environment_files()) {
    if (file.string() == path) return file;
  }
  return std::nullopt;
}

Result<void, std::string> write_owner_only(Files& files, const Path& path, std::string_view text) {
  if (auto written = files.write_file_atomically(path, text, FileAccess::OwnerOnly); !written) {
    return fail(written.error().text());
  }
  ::chmod(path.c_str(), 0600);
  return {};
}

}  // namespace

Result<PrivateTempDir, std::string> PrivateTempDir::create(std::string_view label) {
  std::error_code error;
  const Path base = fs::temp_directory_path(error);
  if (error) return fail(fmt::format("no temporary folder: {}", error.message()));
  std::string pattern = (base / fmt::format("quilvane-{}-XXXXXX", label)).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("creating a temporary folder failed: {}", std::strerror(errno)));
  }
  ::chmod(pattern.c_str(), 0700);
  return PrivateTempDir(Path(pattern));
}

PrivateTempDir::~PrivateTempDir() {
  if (path_.empty()) return;
  std::error_code error;
  fs::remove_all(path_, error);
}

Result<Path, std::string> PrivateTempDir::write(std::string_view name, std::string_view text) const {
  const Path file = path_ / name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("writing {} failed: {}", file.string(), std::strerror(errno)));
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written <= 0) {
      ::close(fd);
      return fail(fmt::format("writing {} failed: {}", file.string(), std::strerror(errno)));
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(fd);
  return file;
}

Result<std::string, std::string> build_lifecycle_script(const std::vector<const InstallFacet*>& tools,
                                                        std::string_view action) {
  const ToolAction parsed = TRY(parse_tool_action(action));
  if (tools.empty()) return fail(std::string("No supported tools selected"));
  std::string script = "#!/bin/sh\n";
  for (const InstallFacet* facet : tools) {
    std::optional<std::string> command;
    // An update runs what a fresh probe plans for the installation that really runs.
    if (parsed == ToolAction::Update) command = probe_tool_installation(*facet).command;
    if (!command || command->empty()) command = default_tool_command(*facet, parsed);
    if (!command || command->empty())
      return fail(fmt::format("Unsupported tool action target: {}", facet->tool));
    script +=
        fmt::format("echo {}\n{} || exit $?\n",
                    shell_quote(fmt::format("========== {} ==========", facet->display_name)), *command);
  }
  return script;
}

namespace {

/// Cuts each stream's output into lines as it comes; a line is handed on once its break has arrived, and
/// what is left without one at the end.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(const LifecycleLine&)>& on_line) : on_line_(on_line) {}
  void feed(bool standard_error, std::string_view bytes) {
    std::string& pending = pending_[standard_error ? 1 : 0];
    pending.append(bytes);
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      hand_on(standard_error, std::string_view(pending).substr(start, end - start));
    }
    pending.erase(0, start);
  }
  void finish() {
    for (int stream = 0; stream < 2; ++stream) {
      if (!pending_[stream].empty()) hand_on(stream == 1, pending_[stream]);
      pending_[stream].clear();
    }
  }

 private:
  void hand_on(bool standard_error, std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line_(LifecycleLine{standard_error, to_valid_utf8(line)});
  }
  const std::function<void(const LifecycleLine&)>& on_line_;
  std::string pending_[2];
};

}  // namespace

Result<void, std::string> run_tool_lifecycle_action(
    const std::vector<const InstallFacet*>& tools, std::string_view action,
    const std::function<void(const LifecycleLine&)>& on_line) {
  const std::string script = TRY(build_lifecycle_script(tools, action));
  const PrivateTempDir dir =
      TRY(PrivateTempDir::create(action == "install" ? "tool_install" : "tool_update"));
  auto file = dir.write("run.sh", script);
  if (!file) return fail(fmt::format("写入批处理文件失败: {}", file.error()));
  ProcessOptions options;
  options.environment = {{"PATH", merged_path_env()}, {"run_dir", dir.path().string()}};
  LineSplitter lines(on_line);
  if (on_line)
    options.on_output = [&lines](bool standard_error, std::string_view bytes) {
      lines.feed(standard_error, bytes);
    };
  // Installers may run for minutes: there is no time limit.
  auto output = run_process({"/bin/sh", file->string()}, kNoTimeLimit, options);
  if (on_line) lines.finish();
  if (!output) return fail(fmt::format("启动安装进程失败: {}", output.error().text()));
  if (output->exit_code != 0) {
    const std::string err(trim(to_valid_utf8(output->standard_error)));
    const std::string text = err.empty() ? std::string(trim(to_valid_utf8(output->standard_output))) : err;
    if (text.empty()) return fail(fmt::format("命令执行失败 (exit code: {})", output->exit_code));
    return fail(last_lines(text, 8));
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> provider_terminal_env(const Json& settings,
                                                                       std::string_view app) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!settings.is_object()) return pairs;
  const JsonView root(settings);
  if (const JsonObject* env = root["env"].object()) {
    for (const auto& member : *env) {
      if (auto text = JsonView(member.value()).string()) pairs.emplace_back(std::string(member.key()), *text);
    }
  }
  if (app == "gemini") {
    if (auto key = root["api_key"].string()) pairs.emplace_back("GEMINI_API_KEY", *key);
  }
  if (app == "codex") {
    if (auto key = root["auth"].string()) pairs.emplace_back("OPENAI_API_KEY", *key);
  }
  return pairs;
}

Result<> open_terminal_with_env(const std::vector<std::pair<std::string, std::string>>& env,
                                const std::optional<std::string>& cwd,
                                const std::optional<std::string>& preferred_terminal) {
  std::optional<Path> folder;
  if (cwd && !is_blank(*cwd)) {
    if (cwd->find_first_of("\r\n") != std::string::npos) return fail_message("目录路径包含非法换行符");
    std::error_code error;
    if (!fs::exists(*cwd, error)) return fail_told(Told::FolderMissing, {*cwd}, "目录不存在: {}", *cwd);
    const Path resolved = fs::canonical(*cwd, error);
    if (error) return fail_message("解析目录失败: {}", error.message());
    if (!fs::is_directory(resolved)) return fail_message("选择的路径不是文件夹: {}", resolved.string());
    folder = resolved;
  }
  // The variables go to Claude Code as its settings from the command line, which come before the user's own
  // settings file (the one a switch writes), so the terminal really runs on this provider. A name given twice
  // keeps its first place and takes the later value.
  JsonObject variables;
  for (const auto& [name, value] : env) variables[name] = value;
  auto made = PrivateTempDir::create("terminal");
  if (!made) return fail_message("{}", made.error());
  PrivateTempDir dir = std::move(*made);
  auto settings = dir.write("settings.json", write_json_pretty(Json(JsonObject{{"env", Json(variables)}})));
  if (!settings) return fail_message("写入配置文件失败: {}", settings.error());
  // The script removes its own folder, and the key with it, whichever way it ends: when Claude Code exits,
  // on a closed window, or when anything before fails.
  const std::string script = fmt::format(
      "run_dir={}\ntrap 'rm -rf \"$run_dir\"' EXIT\ntrap 'exit 129' HUP\ntrap 'exit 130' INT\ntrap 'exit "
      "143' "
      "TERM\necho 'Using provider-specific claude config:'\necho \"$run_dir/settings.json\"\nclaude "
      "--settings "
      "\"$run_dir/settings.json\"\n",
      shell_quote(dir.path().string()));
  auto file = dir.write("terminal.sh", script);
  if (!file) return fail_message("写入批处理文件失败: {}", file.error());
  if (auto started = launch_in_terminal("sh " + shell_quote(file->string()), folder, preferred_terminal);
      !started) {
    return fail_told(Told::TerminalNotLaunched, {}, "启动终端失败: {}", started.error());
  }
  dir.release();
  return {};
}

std::vector<Path> environment_files() {
  std::vector<Path> files;
  const auto home = known_home_dir();
  if (!home) return files;
  for (std::string_view name : {".profile", ".bashrc", ".zshrc"}) files.push_back(*home / name);
  std::error_code error;
  std::vector<Path> confs;
  for (const auto& entry : fs::directory_iterator(*home / ".config/environment.d", error)) {
    if (entry.path().extension() == ".conf") confs.push_back(entry.path());
  }
  std::ranges::sort(confs);
  files.insert(files.end(), confs.begin(), confs.end());
  return files;
}

std::vector<EnvConflict> check_env_conflicts(Files& files, std::string_view app) {
  std::vector<EnvConflict> conflicts;
  for (const Path& file : environment_files()) {
    auto text = files.read_text_file_if_exists(file);
    if (!text || !*text) continue;
    for (std::string_view line : split_lines(**text)) {
      const auto name = assigned_name(line);
      if (name && matches_app(*name, app)) {
        conflicts.push_back(
            {*name, assigned_value(line, file.extension() != ".conf"), "file", file.string()});
      }
    }
  }
  return conflicts;
}

Result<BackupInfo, std::string> delete_env_vars(Files& files, const std::vector<EnvConflict>& conflicts) {
  const auto home = known_home_dir();
  if (!home) return fail(std::string("无法获取用户主目录"));
  const std::string stamp = format_utc_time(now(), "%Y%m%d_%H%M%S");
  const Path folder = *home / ".quilvane" / "backups";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(fmt::format("创建备份目录失败: {}", error.message()));
  Path file = folder / fmt::format("env-backup-{}.json", stamp);
  for (int n = 1; fs::exists(file); ++n) file = folder / fmt::format("env-backup-{}-{}.json", stamp, n);
  BackupInfo backup{file.string(), stamp, conflicts};
  // The backup holds keys: it is for the owner only.
  if (auto written = write_owner_only(files, file, write_json_pretty(to_json(backup))); !written) {
    return fail(fmt::format("写入备份文件失败: {}", written.error()));
  }
  for (const EnvConflict& conflict : conflicts) {
    if (conflict.source_type != "file") {
      return fail(fmt::format("删除环境变量失败: 未知的环境变量来源类型: {}. 备份已保存到: {}",
                              conflict.source_type, backup.backup_path));
    }
    const auto target = known_environment_file(conflict.source_path);
    if (!target) {
      return fail(fmt::format("删除环境变量失败: not a shell start-up file: {}. 备份已保存到: {}",
                              conflict.source_path, backup.backup_path));
    }
    auto text = files.read_text_file(*target);
    if (!text) {
      return fail(fmt::format("删除环境变量失败: {}. 备份已保存到: {}", text.error(), backup.backup_path));
    }
    std::string kept;
    for (std::string_view line : split_lines(*text)) {
      if (assigned_name(line) == conflict.var_name) continue;
      kept.append(line).push_back('\n');
    }
    if (auto written = files.write_file_atomically(*target, kept); !written) {
      return fail(fmt::format("删除环境变量失败: {}. 备份已保存到: {}", written.error(), backup.backup_path));
    }
  }
  return backup;
}

Result<void, std::string> restore_env_backup(Files& files, std::string_view backup_path) {
  auto text = files.read_text_file(Path(std::string(backup_path)), std::size_t{16} << 20);
  if (!text) return fail(fmt::format("读取备份文件失败: {}", text.error()));
  auto parsed = parse_json(*text);
  if (!parsed) return fail(fmt::format("解析备份文件失败: {}", parsed.error()));
  auto backup = from_json<BackupInfo>(*parsed);
  if (!backup) return fail(fmt::format("解析备份文件失败: {}", backup.error()));
  // Every line is checked before any is written: a backup is a file anyone may have edited, and what it
  // holds goes into a file that each new shell runs. A name is a whole identifier and a value one quoted
  // word on its line, in the syntax of the file's reader; nothing else is written.
  std::vector<Path> targets;
  for (const EnvConflict& conflict : backup->conflicts) {
    if (conflict.source_type != "file") {
      return fail(fmt::format("无法恢复类型为 {} 的环境变量", conflict.source_type));
    }
    const auto target = known_environment_file(conflict.source_path);
    if (!target) {
      return fail(fmt::format("恢复环境变量失败: not a shell start-up file: {}", conflict.source_path));
    }
    if (!is_shell_name(conflict.var_name)) {
      return fail(fmt::format("恢复环境变量失败: not a variable name: {}", conflict.var_name));
    }
    if (conflict.var_value.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
      return fail(fmt::format("恢复环境变量失败: the value of {} holds a line break or a zero byte",
                              conflict.var_name));
    }
    // systemd's generator refuses an assignment without a value, and drops bytes that are not UTF-8.
    if (target->extension() == ".conf" &&
        (conflict.var_value.empty() || !is_valid_utf8(conflict.var_value))) {
      return fail(fmt::format("恢复环境变量失败: an environment.d file cannot hold the value of {}",
                              conflict.var_name));
    }
    targets.push_back(*target);
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const EnvConflict& conflict = backup->conflicts[i];
    const Path& target = targets[i];
    std::string content = TRY(map_error(files.read_text_file_if_exists(target), [](AppError e) {
                            return e.text();
                          })).value_or("");
    if (!content.empty() && !content.ends_with('\n')) content.push_back('\n');
    const bool plain = target.extension() == ".conf";
    content += plain ? fmt::format("{}={}\n", conflict.var_name, environment_d_quote(conflict.var_value))
                     : fmt::format("export {}={}\n", conflict.var_name, shell_quote(conflict.var_value));
    if (auto written = files.write_file_atomically(target, content); !written) {
      return fail(fmt::format("恢复环境变量失败: {}", written.error()));
    }
  }
  return {};
}

}  // namespace quilvane
