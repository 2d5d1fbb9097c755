/*
 * Turns an uncaught exception or a fatal signal into a report, appended to the crash log and
 * printed to stderr, and then lets the earlier handler end the process. `install_crash_hook` saves
 * the handlers it replaces, since `on_terminate` and `on_fatal_signal` hand over to them. Both
 * meet in `report_crash`, which adds the backtrace, formats the text and has the log rotated
 * before it is appended to. Signal handlers run on an alternate stack that belongs to the thread.
 */
#include "platform/crash_hook.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <ucontext.h>
#include <unistd.h>

#include "base/app_identity.h"
#include "base/async.h"
#include "platform/linux/file_descriptor.h"

// The report is built with the ordinary allocator even inside a signal handler. That is not promised to
// work, but a process that is dying anyway loses nothing by trying, and the report is worth the risk.

namespace quilvane {
namespace {

constexpr std::uintmax_t kCrashLogLimit = 5 * 1024 * 1024;
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxFrames = 64;

// Null until the hook is installed; a report made then goes to stderr alone.
std::atomic<Path (*)()> crash_log_path_of = nullptr;
std::terminate_handler previous_terminate = nullptr;
// Runs parallel to `kFatalSignals`: `signal_index` finds the place of a signal in both.
struct sigaction previous_actions[std::size(kFatalSignals)];

/// Reports never interleave in the file.
std::mutex& crash_log_mutex() {
  // Never deleted, so a crash while static objects are being destroyed still finds it.
  static auto* const mutex = new std::mutex;
  return *mutex;
}

/// Set once this thread has reported, so that the abort that ends a terminate does not report a second time.
thread_local bool reporting = false;

std::string time_stamp() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto since_epoch = duration_cast<milliseconds>(now.time_since_epoch());
  if (since_epoch.count() < 0) return "unknown";
  const std::time_t seconds = system_clock::to_time_t(now);
  const long millis = since_epoch.count() % 1000;
  std::tm local{};
  char text[32];
  if (localtime_r(&seconds, &local) && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local)) {
    return fmt::format("{}.{:03}", text, millis);
  }
  // Used where local time cannot be formed: 1700000000123 milliseconds give `unix:1700000000.123`.
  return fmt::format("unix:{}.{:03}", since_epoch.count() / 1000, millis);
}

std::string thread_name() {
  if (gettid() == getpid()) return "main";
  // A thread starts with the name of the one that made it, so only a name of its own counts.
  char own[32] = "";
  char process[32] = "";
  pthread_getname_np(pthread_self(), own, sizeof own);
  const FileDescriptor comm(open("/proc/self/comm", O_RDONLY | O_CLOEXEC));
  if (comm) {
    const ssize_t size = read(comm.get(), process, sizeof process - 1);
    // A failed read answers -1, which must not become an index.
    process[std::max<ssize_t>(size, 0)] = '\0';
    if (size > 0 && process[size - 1] == '\n') process[size - 1] = '\0';
  }
  // In a process named `app`, a thread also named `app` inherited the name and is told as
  // `unnamed`, while one named `worker` keeps its own.
  return own[0] != '\0' && std::string_view(own) != process ? own : "unnamed";
}

std::string system_information() {
  utsname system{};
  if (uname(&system) != 0) return "Failed to get system info";
  std::error_code error;
  const Path working = std::filesystem::current_path(error);
  return fmt::format(
      "OS: linux (unix)\nArch: {}\nApp Version: {}\nWorking Dir: {}\nThread: {} (ID: ThreadId({}))",
      system.machine, kAppVersion, error ? "unknown" : working.string(), thread_name(), gettid());
}

/// "binary(mangled+0x1f) [0x...]" with the name demangled.
std::string describe_frame(const char* symbol) {
  std::string_view text(symbol);
  const std::size_t open = text.find('(');
  const std::size_t plus = text.find('+', open);
  // A frame without a symbol name, such as `app(+0x1f)`, is given back as it is. Without a
  // parenthesis the second search starts at `npos` and finds nothing either.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return symbol;
  // For `app(_Z3foov+0x1f) [0x40]`, `open` is 3 and `plus` is 11, so seven characters are taken
  // and the result reads `app(foo()+0x1f) [0x40]`.
  const std::string mangled(text.substr(open + 1, plus - open - 1));
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  // Plain C names do not demangle and stay as they are.
  if (status != 0 || !name) return symbol;
  return fmt::format("{}({}{}", text.substr(0, open), name.get(), text.substr(plus));
}

std::string capture_backtrace() {
  void* frames[kMaxFrames];
  const int count = backtrace(frames, kMaxFrames);
  // The strings lie in the same block as the array, so one `free` gives back both.
  const std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
  std::string text;
  for (int index = 0; index < count; ++index) {
    if (index > 0) text += '\n';
    text += fmt::format("{:4}: {}", index,
                        symbols ? describe_frame(symbols.get()[index]) : fmt::format("{}", frames[index]));
  }
  return text;
}

/// Whether the report reached the file.
bool append_to_crash_log(const Path& path, const std::string& report) {
  const std::lock_guard lock(crash_log_mutex());
  // Rotated before the file is opened, as an open descriptor would follow the renamed file, and
  // under the lock, so that two threads do not rotate at once.
  rotate_crash_log_if_full(path);
  const FileDescriptor file(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!file) return false;
  std::ignore = write_all(file.get(), report);
  return true;
}

void report_crash(CrashDetails details) {
  details.backtrace = capture_backtrace();
  const std::string report = format_crash_report(details);
  if (Path(*const path_of)() = crash_log_path_of.load()) {
    const Path path = path_of();
    std::error_code ignored;
    // A failure here shows when the log cannot be opened; the report is still printed below.
    std::filesystem::create_directories(path.parent_path(), ignored);
    if (append_to_crash_log(path, report)) {
      std::fprintf(stderr, "\n[%s] Crash log saved to: %s\n", std::string(kAppName).c_str(), path.c_str());
    }
  }
  std::fprintf(stderr, "%s\n", report.c_str());
}

std::string current_exception_message() {
  const std::exception_ptr current = std::current_exception();
  if (!current) return "std::terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "std::terminate called after throwing a value that is not a std::exception";
  }
}

void on_terminate() {
  // An earlier handler that aborts raises SIGABRT, which reaches `on_fatal_signal` on this same
  // thread; the flag set here makes it skip the report and only hand over.
  if (!std::exchange(reporting, true)) report_crash({.message = current_exception_message()});
  (previous_terminate ? previous_terminate : std::abort)();
}

// A signal outside the list would give an index past the end; the handler is installed only for
// those in it.
std::size_t signal_index(int signal) {
  return std::ranges::find(kFatalSignals, signal) - std::begin(kFatalSignals);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
  if (!std::exchange(reporting, true)) {
    CrashDetails details{.message =
                             fmt::format("fatal signal {} ({})", sigabbrev_np(signal), strsignal(signal))};
    // SIGABRT comes from no faulting address, so that field would mean nothing.
    if (signal != SIGABRT && info) details.message += fmt::format(" at address {}", info->si_addr);
    Dl_info place{};
    const auto* machine = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    // The instruction the signal interrupted, taken from the saved registers; on other processors
    // the report names no file.
    const void* pc = machine ? reinterpret_cast<const void*>(machine->uc_mcontext.gregs[REG_RIP]) : nullptr;
#else
    const void* pc = nullptr;
#endif
    if (pc && dladdr(pc, &place) && place.dli_fname) {
      // `dladdr` knows the binary or library and the nearest exported symbol, not the source file,
      // so the line and column are not set here.
      details.file = place.dli_fname;
      if (place.dli_sname) details.file += fmt::format(" ({})", place.dli_sname);
    }
    report_crash(std::move(details));
  }
  // The previous hook takes over: the signal is raised again under its disposition once this returns.
  sigaction(signal, &previous_actions[signal_index(signal)], nullptr);
  // A positive code marks a fault that comes again by itself when the instruction is rerun. A
  // signal sent by `raise`, `abort` or `kill` has a code of zero or less and would not return, so
  // it is raised again; being blocked during the handler, it arrives once this returns.
  if (info == nullptr || info->si_code <= 0) raise(signal);
}

/// A stack overflow leaves no room to run the handler on the thread's own stack, so each thread gets one of
/// its own beside it, given back when the thread ends.
class AlternateStack {
 public:
  AlternateStack() : memory_(std::make_unique<char[]>(kCrashStackSize)) {
    stack_t stack{};
    stack.ss_sp = memory_.get();
    stack.ss_size = kCrashStackSize;
    sigaltstack(&stack, nullptr);
  }
  ~AlternateStack() {
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Switched off before the member's memory is freed, or the thread would still have a freed
    // stack registered.
    sigaltstack(&off, nullptr);
  }
  AlternateStack(const AlternateStack&) = delete;

 private:
  std::unique_ptr<char[]> memory_;
};

// The first call on a thread makes its stack; later calls there change nothing.
void install_alternate_stack() { thread_local const AlternateStack stack; }

}  // namespace

Path rotated_crash_log_path(const Path& path, int n) { return fmt::format("{}.{}", path.native(), n); }

void rotate_crash_log_if_full(const Path& path) {
  std::error_code error;
  // On failure `file_size` answers the largest value, which is not below the limit, so the error
  // is tested as well: a missing file needs no rotation.
  if (std::filesystem::file_size(path, error) < kCrashLogLimit || error) return;
  // The older copy moves first: `.1` becomes `.2`, replacing the one there, and then the log
  // becomes `.1`. The other way round, the log would take the place of `.1` before that was moved
  // on.
  for (const int n : {2, 1}) {
    const Path source = n == 2 ? rotated_crash_log_path(path, 1) : path;
    if (!std::filesystem::exists(source, error)) continue;
    const Path target = rotated_crash_log_path(path, n);
    // Giving up leaves the log under its name, and the report is appended to it beyond the limit.
    if (std::filesystem::exists(target, error) && !std::filesystem::remove(target, error)) return;
    std::filesystem::rename(source, target, error);
    if (error) return;
  }
}

std::string format_crash_report(const CrashDetails& details) {
  const std::string rule(80, '=');
  const std::string dashes(40, '-');
  const auto section = [&](std::string_view title) {
    return fmt::format("{}\n{}\n{}\n", dashes, title, dashes);
  };
  std::string report = fmt::format("\n{}\n[CRASH REPORT] {}\n{}\n\n", rule, time_stamp(), rule);
  report += section("System Information") + system_information() + "\n\n";
  report += section("Error Details") + fmt::format("Message: {}\n\n", details.message);
  report += fmt::format("Location: File: {}\n         Line: {}\n         Column: {}\n\n", details.file,
                        details.line, details.column);
  report += section("Stack Trace (Backtrace)") + details.backtrace + "\n\n";
  return report + rule + "\n";
}

void install_crash_hook(Path (*crash_log_path)()) {
  // Set on every call, so a later call changes the path though the handlers are installed once.
  crash_log_path_of = crash_log_path;
  static std::once_flag installed;
  // A second run would save our own handlers as the previous ones, and the hand-over would lead
  // back to them.
  std::call_once(installed, [] {
    install_alternate_stack();
    // Threads started from now on; the hook is installed before any other is.
    set_thread_preparation(install_alternate_stack);
    previous_terminate = std::set_terminate(on_terminate);
    for (std::size_t index = 0; index < std::size(kFatalSignals); ++index) {
      struct sigaction action{};
      action.sa_sigaction = on_fatal_signal;
      // `SA_ONSTACK` makes the handler use the alternate stack; without it a stack overflow could
      // not be reported.
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      sigaction(kFatalSignals[index], &action, &previous_actions[index]);
    }
  });
}

}  // namespace quilvane
