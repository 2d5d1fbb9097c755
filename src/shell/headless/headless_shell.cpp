/*
 * A shell without a window: it takes requests as lines of JSON from one stream and writes answers,
 * events and what a real shell would have done as lines to another. A reader thread parses each
 * line; commands and window requests are queued as jobs that the loop in `run` works off one at a
 * time, while dialog answers and the write-step counters are served on the reader thread itself.
 * Window, tray and dialogs are fields behind mutexes. The loop ends once an exit code is set and
 * the queue is empty, and the end of the input asks for it.
 */
#include "shell/headless/headless_shell.h"

#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <unistd.h>

#include "base/log.h"
#include "base/thread_name.h"
#include "base/told.h"
#include "platform/files.h"

namespace quilvane {

namespace {

std::string_view step_name(WriteStep step) {
  switch (step) {
    case WriteStep::Write: return "write";
    case WriteStep::Fsync: return "fsync";
    case WriteStep::Rename: return "rename";
    case WriteStep::Unlink: return "unlink";
    case WriteStep::Commit: return "commit";
  }
  return "?";
}

/// The kill tests' counter of the steps by which changes reach the disk, from the moment it is armed. With
/// `off_the_writer`, the steps of the threads that write beside the commands, whose number moves with
/// timing, are neither counted nor killed at: the database writer's commits (the proxy's usage and health
/// rows) and the timers' upkeep (the database's maintenance, the import of usage). A command's own steps
/// then have the same numbers in every run.
struct WriteSteps {
  std::mutex mutex;
  std::int64_t kill_at = -1;
  bool off_the_writer = false;
  JsonArray seen;

  /// Counts from zero; the process is killed just before step `kill_at` (none: never).
  void arm(std::int64_t at, bool skip_writer) {
    {
      const std::lock_guard lock(mutex);
      kill_at = at;
      off_the_writer = skip_writer;
      seen.clear();
    }
    set_write_step_hook([this](WriteStep step, const Path& target) {
      const std::lock_guard lock(mutex);
      if (off_the_writer && beside_the_commands()) return;
      // `seen` holds the steps already let through, so its size is the number of the step about to
      // run: with `kill_at` 2, steps 0 and 1 are recorded and the process dies before the third. A
      // `kill_at` of -1 matches no size. SIGKILL cannot be caught, so nothing is flushed or tidied
      // up, as in a crash.
      if (static_cast<std::int64_t>(seen.size()) == kill_at) ::kill(::getpid(), SIGKILL);
      seen.push_back(Json(fmt::format("{} {}", step_name(step), path_text(target))));
    });
  }
  Json taken() {
    const std::lock_guard lock(mutex);
    return Json(seen);
  }

 private:
  static bool beside_the_commands() { return thread_named(kWriterThread) || thread_named(kUpkeepThread); }
};

WriteSteps& write_steps() {
  static WriteSteps steps;
  return steps;
}

/// The failure tests' counter of the writes of files, or of the statements that write a database, from the
/// moment it is armed: the one at `refuse_at` fails as a full disk would, and the rest go through.
struct RefusedSteps {
  std::mutex mutex;
  std::int64_t refuse_at = -1;
  std::int64_t seen = 0;
  std::optional<std::string> refused;

  /// Counts from zero; `statements` picks the database's statements, else the files' writes.
  void arm(bool statements, std::int64_t at) {
    {
      const std::lock_guard lock(mutex);
      refuse_at = at;
      seen = 0;
      refused.reset();
    }
    // Both hooks are cleared first, so that arming one kind stops counting the other, and a
    // negative `at` switches both off.
    set_file_fault_hook(nullptr);
    set_statement_fault_hook(nullptr);
    if (at < 0) return;
    if (statements) {
      set_statement_fault_hook([this](std::string_view statement) { return count(statement); });
    } else {
      set_file_fault_hook([this](const Path& target) {
        return count(path_text(target)) ? std::make_error_code(std::errc::no_space_on_device)
                                        : std::error_code();
      });
    }
  }
  bool count(std::string_view what) {
    const std::lock_guard lock(mutex);
    // `seen` goes up on each call, refused or not, and matches once: with `refuse_at` 1, three
    // calls return false, true, false. `taken` then reports 3 seen and the second as refused.
    if (seen++ != refuse_at) return false;
    refused = std::string(what);
    return true;
  }
  Json taken() {
    const std::lock_guard lock(mutex);
    return JsonObject{{"seen", seen}, {"refused", refused ? Json(*refused) : Json(nullptr)}};
  }
};

RefusedSteps& refused_steps() {
  static RefusedSteps steps;
  return steps;
}

Json menu_item_to_json(const TrayMenuItem& item) {
  if (item.is_separator()) return JsonObject{{"separator", true}};
  JsonObject out{{"id", item.id}, {"label", item.label}, {"enabled", item.enabled}};
  // `checked` appears only for entries that can be ticked, so a test can tell an unticked entry
  // from a plain one.
  if (item.checked) out["checked"] = *item.checked;
  if (!item.children.empty()) {
    JsonArray children;
    for (const TrayMenuItem& child : item.children) children.push_back(menu_item_to_json(child));
    out["children"] = std::move(children);
  }
  return out;
}

}  // namespace

Json tray_menu_to_json(const TrayMenu& menu) {
  JsonArray items;
  for (const TrayMenuItem& item : menu.items) items.push_back(menu_item_to_json(item));
  return JsonObject{{"tooltip", menu.tooltip}, {"items", std::move(items)}};
}

// What the reader thread, the loop and callers on other threads share. `output_mutex` keeps the
// lines on `out` whole; the other mutexes guard the fields beneath them. `hooks` and `main_thread`
// are read without a lock, because `run` sets them before it starts a thread.
struct HeadlessShell::State {
  std::FILE* in;
  std::FILE* out;
  ShellHooks hooks;

  std::mutex output_mutex;

  std::mutex queue_mutex;
  std::condition_variable queue_changed;
  std::deque<Job> queue;
  std::optional<int> exit_code;
  std::thread::id main_thread;

  std::mutex window_mutex;
  bool window_exists = true;
  bool window_visible = false;
  bool skip_taskbar = false;
  TrayMenu tray_menu;
  bool tray_removed = false;

  std::mutex dialog_mutex;
  std::condition_variable dialog_answered;
  std::deque<Choice> dialog_choices;
  std::deque<FolderPicked> folder_pickers;
  std::deque<FileChosen> file_choosers;
  bool input_ended = false;

  void write_line(const Json& value) {
    std::string line = write_json(value);
    line += '\n';
    const std::lock_guard lock(output_mutex);
    std::fwrite(line.data(), 1, line.size(), out);
    // Flushed line by line: a pipe is normally buffered in full, and whoever waits at the other
    // end for this answer would not see it.
    std::fflush(out);
  }

  void post(Job job) {
    {
      const std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(job));
    }
    queue_changed.notify_one();
  }

  /// A failure the window is told as a kind is written as its text, with the kind and its parameters beside;
  /// a success with what its command went on without, where its value does not say it, beside the value.
  void answer(const Json& id, bool ok, const Json& value, std::optional<Json> warnings = std::nullopt) {
    const JsonView told(value);
    // A failure whose value has the texts `message` and `kind` is spread over `error`, `kind` and
    // `params`; any other falls through to the last line, as in {"id": 7, "error": "no file dialog
    // is open"}. Warnings go out only with a success.
    if (!ok && told["message"].is_string() && told["kind"].is_string()) {
      return write_line(JsonObject{{"id", id},
                                   {"error", told["message"].copy()},
                                   {"kind", told["kind"].copy()},
                                   {"params", told["params"].copy()}});
    }
    if (ok && warnings)
      return write_line(JsonObject{{"id", id}, {"ok", value}, {"warnings", std::move(*warnings)}});
    write_line(JsonObject{{"id", id}, {ok ? "ok" : "error", value}});
  }

  void command_line(const Json& id, std::string command, Json args, std::vector<std::string> repeated_key);
  void shell_line(const Json& id, std::string_view verb, const JsonView& line);
  /// The answers a test gives to the dialogs the program opened: the folder picker, the file dialog and the
  /// choice on a failure. False for a verb that is none of them.
  bool dialog_line(const Json& id, std::string_view verb, const JsonView& line);
  /// What a test does or asks of the tray and the window, on the shell's loop: false for a verb that is none
  /// of them.
  bool window_line(const Json& id, std::string_view verb, const std::string& item,
                   std::vector<std::string>& args);
  void read_input();
};

void HeadlessShell::State::command_line(const Json& id, std::string command, Json args,
                                        std::vector<std::string> repeated_key) {
  IpcInvocation call;
  call.command = std::move(command);
  call.args = std::move(args);
  call.repeated_key = std::move(repeated_key);
  // The responder writes straight to the output, without the queue, so it needs no particular
  // thread, and answers may come in another order than the commands.
  call.responder = IpcResponder([this, id](bool ok, std::string text, std::string warnings) {
    auto value = parse_json(text);
    std::optional<Json> left_undone;
    if (auto named = parse_json(warnings); !warnings.empty() && named) left_undone = std::move(*named);
    // Text that does not parse is passed on as a JSON string, so the request still gets its
    // answer.
    answer(id, ok, value ? std::move(*value) : Json(text), std::move(left_undone));
  });
  post([this, id, call = std::move(call)]() mutable {
    // The name is copied before `call` is moved away, since the failure below still needs it. The
    // command counts as unknown when there is no hook or the hook returns false.
    const std::string name = call.command;
    if (!hooks.ipc || !hooks.ipc(std::move(call)))
      answer(id, false,
             told_failure(fmt::format("Command {} not found", name), Told::CommandNotFound, {name}));
  });
}

// Runs on the reader thread. The step counters act at once, ahead of commands that still wait in
// the queue. Dialog answers must not be queued either: `ask_retry_or_exit` blocks the thread that
// asked, and if that is the loop's, a queued answer would never be reached.
void HeadlessShell::State::shell_line(const Json& id, std::string_view verb, const JsonView& line) {
  if (verb == "kill_at_step") {
    // Without a `step` the value is -1, which disarms the kill while the steps are still counted.
    write_steps().arm(line["step"].i64().value_or(-1), line["off_the_writer"].boolean().value_or(false));
    return answer(id, true, nullptr);
  }
  if (verb == "write_steps") return answer(id, true, write_steps().taken());
  if (verb == "refuse_at_step") {
    refused_steps().arm(line["kind"] == "statement", line["step"].i64().value_or(-1));
    return answer(id, true, nullptr);
  }
  if (verb == "refused_steps") return answer(id, true, refused_steps().taken());
  if (dialog_line(id, verb, line)) return;
  const std::string verb_text(verb);
  const std::string item(line["item"].text());
  std::vector<std::string> args;
  for (const Json& arg : line["args"].items()) args.emplace_back(JsonView(arg).text());
  // The job takes copies of everything it needs, because `line` belongs to a request that
  // `read_input` may have freed by the time the loop gets here.
  post([this, id, verb_text, item, args = std::move(args)]() mutable {
    if (!window_line(id, verb_text, item, args))
      answer(id, false, Json(fmt::format("unknown shell request {}", verb_text)));
  });
}

bool HeadlessShell::State::dialog_line(const Json& id, std::string_view verb, const JsonView& line) {
  // The oldest of the dialogs of its kind that are open.
  const auto oldest = [this](auto& open) {
    const std::lock_guard lock(dialog_mutex);
    // An empty function stands for no open dialog. The callback is only taken out under the lock
    // and called after it: one that opens another dialog locks `dialog_mutex` again, which would
    // deadlock.
    std::remove_reference_t<decltype(open.front())> done;
    if (!open.empty()) {
      done = std::move(open.front());
      open.pop_front();
    }
    return done;
  };
  if (verb == "folder") {
    const FolderPicked done = oldest(folder_pickers);
    if (!done) {
      answer(id, false, Json("no folder picker is open"));
      return true;
    }
    // The first match wins: `error`, then `url`, then `path`. A line with none of them is a picker
    // the user cancelled.
    if (auto error = line["error"].string()) {
      done(fail(std::string(*error)));
    } else if (auto url = line["url"].string()) {
      done(std::optional<ChosenFolder>(ChosenFolder{std::string(*url), true}));
    } else if (auto path = line["path"].string()) {
      done(std::optional<ChosenFolder>(ChosenFolder{std::string(*path), false}));
    } else {
      done(std::optional<ChosenFolder>());
    }
    answer(id, true, nullptr);
    return true;
  }
  if (verb == "file") {
    const FileChosen done = oldest(file_choosers);
    if (!done) {
      answer(id, false, Json("no file dialog is open"));
      return true;
    }
    const auto path = line["path"].string();
    done(path ? std::optional<std::string>(std::string(*path)) : std::nullopt);
    answer(id, true, nullptr);
    return true;
  }
  if (verb != "dialog") return false;
  // Anything but "retry" means exit. The choice is queued, so a test may send it before the dialog
  // opens, and the dialog then returns at once.
  const Choice choice = line["choice"] == "retry" ? Choice::Retry : Choice::Exit;
  {
    const std::lock_guard lock(dialog_mutex);
    dialog_choices.push_back(choice);
  }
  dialog_answered.notify_all();
  answer(id, true, nullptr);
  return true;
}

bool HeadlessShell::State::window_line(const Json& id, std::string_view verb, const std::string& item,
                                       std::vector<std::string>& args) {
  if (verb == "tray_menu") {
    const std::lock_guard lock(window_mutex);
    // `write_line` runs here under `window_mutex`; it takes only `output_mutex`, and nothing here
    // takes the two the other way round.
    answer(id, true, tray_menu_to_json(tray_menu));
  } else if (verb == "tray_click") {
    if (hooks.tray_item_chosen) hooks.tray_item_chosen(item);
    answer(id, true, nullptr);
  } else if (verb == "tray_icon_click") {
    if (hooks.tray_clicked) hooks.tray_clicked();
    answer(id, true, nullptr);
  } else if (verb == "window") {
    const std::lock_guard lock(window_mutex);
    answer(id, true,
           JsonObject{{"exists", window_exists},
                      {"visible", window_exists && window_visible},
                      {"skipTaskbar", skip_taskbar}});
  } else if (verb == "close_window") {
    if (hooks.close_requested) hooks.close_requested(kMainWindowLabel);
    answer(id, true, nullptr);
  } else if (verb == "page_loaded") {
    if (hooks.page_loaded) hooks.page_loaded(kMainWindowLabel, "quilvane://localhost/index.html");
    answer(id, true, nullptr);
  } else if (verb == "second_instance") {
    if (hooks.second_instance) hooks.second_instance(std::move(args));
    answer(id, true, nullptr);
  } else if (verb == "quit") {
    // `exit` only records the code, and `run` cannot return before this job ends, so the answer
    // below is still written.
    if (hooks.exit_requested) hooks.exit_requested(0);
    answer(id, true, nullptr);
  } else {
    return false;
  }
  return true;
}

void HeadlessShell::State::read_input() {
  std::string line;
  for (int c; (c = std::fgetc(in)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) {
      line.clear();
      continue;
    }
    auto parsed = parse_json(line);
    // Empties `line` for the next request and keeps the raw text, which `repeated_argument_key`
    // reads instead of the parsed value.
    const std::string text = std::exchange(line, std::string());
    if (!parsed) {
      // The answer has no id, because none could be read from the line.
      write_line(JsonObject{{"error", fmt::format("the line is not JSON: {}", parsed.error())}});
      continue;
    }
    const JsonView request(*parsed);
    const Json id = request["id"].copy();
    if (request["command"].is_string()) {
      command_line(id, std::string(request["command"].text()),
                   request["args"].exists() ? request["args"].copy() : Json(JsonObject()),
                   repeated_argument_key(text));
    } else if (request["shell"].is_string()) {
      shell_line(id, request["shell"].text(), request);
    } else {
      answer(id, false, Json("a line needs \"command\" or \"shell\""));
    }
  }
  std::deque<FolderPicked> cancelled;
  std::deque<FileChosen> cancelled_files;
  {
    const std::lock_guard lock(dialog_mutex);
    // Set under the same lock as the swaps: a dialog opened at this moment is either already in
    // the list and cancelled below, or sees `input_ended` and cancels itself. Its callback is not
    // left waiting for an answer that cannot come.
    input_ended = true;
    cancelled.swap(folder_pickers);
    cancelled_files.swap(file_choosers);
  }
  dialog_answered.notify_all();
  for (FolderPicked& done : cancelled) done(std::optional<ChosenFolder>());
  for (FileChosen& done : cancelled_files) done(std::nullopt);
  // Queued behind the commands already read, so these are handed to their hook before the program
  // is asked to quit.
  post([this] {
    if (hooks.exit_requested) hooks.exit_requested(0);
  });
}

HeadlessShell::HeadlessShell(std::FILE* in, std::FILE* out) : state_(std::make_unique<State>()) {
  state_->in = in;
  state_->out = out;
}

HeadlessShell::~HeadlessShell() = default;

int HeadlessShell::run(ShellHooks hooks) {
  State& state = *state_;
  state.hooks = std::move(hooks);
  state.main_thread = std::this_thread::get_id();
  // SIGTERM and SIGINT are the user's Quit, as in the window's shell: blocked here, so that every thread
  // started from now on leaves them to the one that waits for them.
  sigset_t quit_signals;
  sigemptyset(&quit_signals);
  sigaddset(&quit_signals, SIGTERM);
  sigaddset(&quit_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &quit_signals, nullptr);
  std::thread([&state, quit_signals] {
    // The loop goes on after a signal, so a later one asks again.
    for (int signal = 0; sigwait(&quit_signals, &signal) == 0;) {
      state.post([&state] {
        if (state.hooks.exit_requested) state.hooks.exit_requested(0);
      });
    }
  }).detach();
  // Reading starts before set-up, which may wait for a dialog's answer; calls queue until the loop runs.
  // The reader is left to end with the process: it may sit in a read that nothing interrupts.
  std::thread(&State::read_input, &state).detach();
  // Runs on this thread before the loop, so jobs posted meanwhile wait. When it fails, no ready
  // line is written and the loop is never entered.
  if (state.hooks.setup) {
    if (auto ready = state.hooks.setup(); !ready) {
      std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().text().c_str());
      return 1;
    }
  }
  state.write_line(JsonObject{{"ready", true}});
  std::unique_lock lock(state.queue_mutex);
  for (;;) {
    state.queue_changed.wait(lock, [&] { return !state.queue.empty() || state.exit_code; });
    // An exit code alone does not end the loop: jobs already queued run first, and those they post
    // in turn.
    if (state.queue.empty() && state.exit_code) {
      if (*state.exit_code != kRestartExitCode) return *state.exit_code;
      // Nothing to start anew: the test that asked for it starts the next driver itself.
      state.write_line(JsonObject{{"shell", "restart"}});
      return 0;
    }
    Job job = std::move(state.queue.front());
    state.queue.pop_front();
    // Released while the job runs, because a job may post further ones or call `exit`, both of
    // which take this mutex.
    lock.unlock();
    job();
    lock.lock();
  }
}

void HeadlessShell::exit(int code) {
  {
    const std::lock_guard lock(state_->queue_mutex);
    // A later call overwrites an earlier code as long as the loop has not returned.
    state_->exit_code = code;
  }
  state_->queue_changed.notify_all();
}

void HeadlessShell::post_main(Job job) { state_->post(std::move(job)); }

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == state_->main_thread; }

// Written at once by the calling thread, not queued, so an event can overtake the answer of a
// command still waiting.
void HeadlessShell::emit(std::string_view event, const Json& payload) {
  state_->write_line(JsonObject{{"event", event}, {"payload", payload}});
}

void HeadlessShell::show_main_window() {
  const std::lock_guard lock(state_->window_mutex);
  // Without a window the request is lost: one created later starts hidden, as
  // `destroy_main_window` cleared the flag.
  if (state_->window_exists) state_->window_visible = true;
}

void HeadlessShell::hide_main_window() {
  const std::lock_guard lock(state_->window_mutex);
  state_->window_visible = false;
}

void HeadlessShell::set_skip_taskbar(bool skip) {
  const std::lock_guard lock(state_->window_mutex);
  state_->skip_taskbar = skip;
}

void HeadlessShell::destroy_main_window() {
  const std::lock_guard lock(state_->window_mutex);
  state_->window_exists = false;
  state_->window_visible = false;
}

Result<> HeadlessShell::create_main_window() {
  const std::lock_guard lock(state_->window_mutex);
  state_->window_exists = true;
  return {};
}

bool HeadlessShell::main_window_exists() const {
  const std::lock_guard lock(state_->window_mutex);
  return state_->window_exists;
}

void HeadlessShell::set_tray_menu(TrayMenu menu) {
  const std::lock_guard lock(state_->window_mutex);
  state_->tray_menu = std::move(menu);
}

bool HeadlessShell::has_tray() const {
  const std::lock_guard lock(state_->window_mutex);
  return !state_->tray_removed;
}

void HeadlessShell::remove_tray_icon() {
  {
    const std::lock_guard lock(state_->window_mutex);
    // Only the first removal is reported, and its line is written after the lock is released.
    if (state_->tray_removed) return;
    state_->tray_removed = true;
  }
  state_->write_line(JsonObject{{"shell", "tray_removed"}});
}

void HeadlessShell::release_single_instance() {
  state_->write_line(JsonObject{{"shell", "single_instance_released"}});
}

Shell::Choice HeadlessShell::ask_retry_or_exit(std::string_view title, std::string_view message) {
  state_->write_line(JsonObject{{"shell", "dialog"}, {"title", title}, {"message", message}});
  std::unique_lock lock(state_->dialog_mutex);
  // Blocks the calling thread until there is a choice or the input ends. A choice already queued
  // is taken first, even after the input has ended; with none left the answer is `Exit`, so the
  // caller does not wait for a line that cannot come.
  state_->dialog_answered.wait(lock, [&] { return !state_->dialog_choices.empty() || state_->input_ended; });
  if (state_->dialog_choices.empty()) return Choice::Exit;
  const Choice choice = state_->dialog_choices.front();
  state_->dialog_choices.pop_front();
  return choice;
}

Result<> HeadlessShell::set_window_theme(Theme theme) {
  const char* name = theme == Theme::Dark ? "dark" : theme == Theme::Light ? "light" : "system";
  state_->write_line(JsonObject{{"shell", "window_theme"}, {"theme", name}});
  return {};
}

// The clipboard itself is left alone: the line is the whole effect, as it is for the theme, the
// address and the folder, so these report success without trying anything.
Result<> HeadlessShell::copy_to_clipboard(std::string_view text) {
  state_->write_line(JsonObject{{"shell", "clipboard"}, {"text", text}});
  return {};
}

Result<> HeadlessShell::open_url(std::string_view url) {
  state_->write_line(JsonObject{{"shell", "open_url"}, {"url", url}});
  return {};
}

Result<> HeadlessShell::open_folder(const std::filesystem::path& folder) {
  state_->write_line(JsonObject{{"shell", "open_folder"}, {"path", path_text(folder)}});
  return {};
}

void HeadlessShell::pick_folder(std::optional<std::string> start, FolderPicked done) {
  {
    const std::lock_guard lock(state_->dialog_mutex);
    if (!state_->input_ended) {
      state_->folder_pickers.push_back(std::move(done));
      // A moved-from function has no guaranteed state, so it is emptied by hand: after the lock
      // `done` is set only if the input had already ended, and is then called as cancelled.
      done = nullptr;
    }
  }
  if (done) return done(std::optional<ChosenFolder>());
  // The callback is in the list before this line goes out, so even an immediate answer finds it.
  state_->write_line(JsonObject{{"shell", "pick_folder"}, {"start", start ? Json(*start) : Json(nullptr)}});
}

void HeadlessShell::choose_file(FileDialog dialog, FileChosen done) {
  {
    const std::lock_guard lock(state_->dialog_mutex);
    if (!state_->input_ended) {
      state_->file_choosers.push_back(std::move(done));
      done = nullptr;
    }
  }
  // Called outside the lock, as the callback may open the next dialog.
  if (done) return done(std::nullopt);
  JsonArray extensions;
  for (const std::string& extension : dialog.extensions) extensions.push_back(Json(extension));
  state_->write_line(
      JsonObject{{"shell", "choose_file"},
                 {"kind", dialog.kind == FileDialog::Kind::Save ? "save" : "open"},
                 {"filter", dialog.filter_name},
                 {"extensions", std::move(extensions)},
                 {"name", dialog.suggested_name ? Json(*dialog.suggested_name) : Json(nullptr)},
                 {"title", dialog.title ? Json(*dialog.title) : Json(nullptr)}});
}

}  // namespace quilvane
