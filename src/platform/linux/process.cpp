/*
 * Runs other programs through posix_spawnp, either to their end with their output collected, or
 * detached, and raises this process's limit on open files. Both forms of `run_process` take one
 * deadline, open pipes, spawn, give up the child's pipe ends, read until both outputs close and
 * then reap the child; the same deadline bounds the reading and the waiting. When either fails,
 * the child's whole process group is killed and the child reaped before the error is returned. A
 * detached start sends output to /dev/null and leaves the reaping to a thread.
 */
#include "platform/process.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <limits>
#include <span>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "platform/linux/file_descriptor.h"

namespace quilvane {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  FileDescriptor reading;
  FileDescriptor writing;
};

Result<Pipe> open_pipe() {
  int ends[2];
  // Close-on-exec from the start, so that a program another thread starts at this moment cannot
  // inherit an end and keep the pipe from reading as ended.
  if (pipe2(ends, O_CLOEXEC) != 0) return fail(AppError::io_context("pipe", last_os_error()));
  return Pipe{FileDescriptor(ends[0]), FileDescriptor(ends[1])};
}

/// Starts the program in a process group of its own, with default signal handling and none of our other
/// descriptors.
Result<pid_t> spawn_process(const std::vector<std::string>& command, int output, int errors, int input = -1,
                            char* const* environment = environ, const std::string& working_folder = {}) {
  // The pointers lead into the strings of `command`, which must stay unchanged until the spawn
  // returns; the null ends the list.
  std::vector<char*> arguments;
  for (const std::string& argument : command) arguments.push_back(const_cast<char*>(argument.c_str()));
  arguments.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) {
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors, STDERR_FILENO);
  // Has to follow the dup2 actions: they run in the order added, and this one closes the
  // descriptors they copy from.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  // The child changes folder before the program is executed, so a relative program path with a
  // slash is resolved from the new folder.
  if (!working_folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_folder.c_str());

  sigset_t signals;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Blocked and ignored signals both survive an exec, hence an empty mask and a full set to put
  // back to default.
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  // With no group named in the attributes the child leads a new one, whose id is its own pid;
  // `kill(-child, ...)` in `run_process` depends on it.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t child = 0;
  const int error = posix_spawnp(&child, arguments[0], &actions, &attributes, arguments.data(), environment);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns its error number and does not report it through errno.
  if (error != 0) return fail(AppError::io_context(command.front(), {error, std::generic_category()}));
  return child;
}

/// A program that leaves before reading its input must not end us with SIGPIPE: the signal is held back
/// for this thread during the write, and one that came is taken off again.
ssize_t write_without_sigpipe(int descriptor, std::string_view data) {
  sigset_t pipe_signal, previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  const ssize_t written = write(descriptor, data.data(), data.size());
  // The calls below may change errno, and `collect_output` decides by the write's errno whether to
  // go on.
  const int saved = errno;
  if (written < 0 && saved == EPIPE) {
    const timespec none{0, 0};
    sigtimedwait(&pipe_signal, nullptr, &none);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = saved;
  return written;
}

Clock::time_point deadline_after(std::chrono::milliseconds time_limit) {
  // The largest time point stands for no deadline: `collect_output` turns it into an endless poll,
  // and `wait_for_exit` never reaches it.
  if (time_limit == kNoTimeLimit) return Clock::time_point::max();
  return Clock::now() + time_limit;
}

/// Writes the input and reads both pipes to their end. False when the deadline came first, or when more
/// than `output_limit` bytes came (unless it is zero).
bool collect_output(int output, int errors, Clock::time_point deadline, ProcessOutput& result,
                    FileDescriptor input = FileDescriptor(), std::string_view data = {},
                    const std::function<void(bool, std::string_view)>& on_output = {},
                    std::size_t output_limit = 0) {
  pollfd pipes[] = {{output, POLLIN, 0}, {errors, POLLIN, 0}, {input.get(), POLLOUT, 0}};
  // With nothing to write, our end is given up at once, so that a program reading its input sees
  // the end of it.
  if (data.empty()) {
    input = FileDescriptor();
    pipes[2].fd = -1;
  }
  while (pipes[0].fd >= 0 || pipes[1].fd >= 0) {
    // Rounded up, so that 0.4 ms left waits 1 ms and does not count as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    const int wait =
        deadline == Clock::time_point::max()
            ? -1
            : static_cast<int>(std::min<std::int64_t>(left.count(), std::numeric_limits<int>::max()));
    // A timeout and an interrupted poll both go back to the top, where the time left is worked out
    // anew.
    if (poll(pipes, 3, wait) <= 0) continue;
    // The writing end given here has to be non-blocking: a blocking write could wait on a child
    // that itself waits for us to read its output. Of 100,000 bytes, a pipe that takes 65,536
    // leaves 34,464 for later rounds.
    if (pipes[2].fd >= 0 && pipes[2].revents != 0) {
      const ssize_t written = write_without_sigpipe(pipes[2].fd, data);
      if (written > 0) data.remove_prefix(static_cast<std::size_t>(written));
      if (data.empty() || (written < 0 && errno != EINTR && errno != EAGAIN)) {
        input = FileDescriptor();
        pipes[2].fd = -1;
      }
    }
    for (pollfd& pipe : std::span(pipes, 2)) {
      // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP, and the
      // read of 0 bytes is what ends it.
      if (pipe.revents == 0) continue;
      char buffer[16384];
      const ssize_t count = read(pipe.fd, buffer, sizeof buffer);
      if (count > 0) {
        (pipe.fd == output ? result.standard_output : result.standard_error).append(buffer, count);
        // The first argument is true for standard error. The view points into `buffer`, so it
        // holds only during the call, and no pipe is read until the callback returns.
        if (on_output)
          on_output(pipe.fd != output, std::string_view(buffer, static_cast<std::size_t>(count)));
      }
      // poll skips negative descriptors, so an ended pipe drops out while the other is still read.
      if (count == 0 || (count < 0 && errno != EINTR)) pipe.fd = -1;
    }
    if (output_limit && result.standard_output.size() + result.standard_error.size() > output_limit)
      return false;
  }
  return true;
}

// waitpid has no time limit of its own, so the child is asked about every millisecond. On false it
// is not yet reaped, and its pid still belongs to it.
bool wait_for_exit(pid_t child, Clock::time_point deadline, int& status) {
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

Result<ProcessOutput> run_process(const std::vector<std::string>& command,
                                  std::chrono::milliseconds time_limit) {
  const Clock::time_point deadline = deadline_after(time_limit);
  Pipe output = TRY(open_pipe());
  Pipe errors = TRY(open_pipe());
  const pid_t child = TRY(spawn_process(command, output.writing.get(), errors.writing.get()));
  // A pipe ends only when nobody holds its writing end; with our copies open, `collect_output`
  // would wait until the deadline.
  output.writing = FileDescriptor();
  errors.writing = FileDescriptor();

  ProcessOutput result;
  int status = 0;
  if (!collect_output(output.reading.get(), errors.reading.get(), deadline, result) ||
      !wait_for_exit(child, deadline, status)) {
    // Reaches the programs the child started in its group too. The child is not reaped before
    // this, so the id cannot have passed to another process.
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    return fail(AppError::io_context(command.front(), std::make_error_code(std::errc::timed_out)));
  }
  // A program ended by a signal gets 128 plus its number, as in a shell: SIGKILL, 9, gives 137.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Result<ProcessOutput> run_process(const std::vector<std::string>& command,
                                  std::chrono::milliseconds time_limit, const ProcessOptions& options) {
  const Clock::time_point deadline = deadline_after(time_limit);
  // The environment: ours unless a clean one is asked for, each given variable in place of ours.
  std::vector<std::string> variables;
  if (!options.clean_environment) {
    for (char** entry = environ; *entry; ++entry) {
      const std::string_view text(*entry);
      const bool replaced =
          std::any_of(options.environment.begin(), options.environment.end(), [&](const auto& pair) {
            // The "=" must follow the name directly: a given PATH replaces "PATH=/bin" but leaves
            // "PATH_INFO=x".
            return text.starts_with(pair.first) && text.size() > pair.first.size() &&
                   text[pair.first.size()] == '=';
          });
      if (!replaced) variables.emplace_back(text);
    }
  }
  for (const auto& [name, value] : options.environment) variables.push_back(name + "=" + value);
  // Collected only once `variables` is complete, since its growth could move the strings and leave
  // these pointers dangling.
  std::vector<char*> environment;
  for (std::string& variable : variables) environment.push_back(variable.data());
  environment.push_back(nullptr);

  Pipe output = TRY(open_pipe());
  Pipe errors = TRY(open_pipe());
  Pipe input = TRY(open_pipe());
  // Affects our end alone; the child's standard input still blocks as programs expect.
  fcntl(input.writing.get(), F_SETFL, O_NONBLOCK);
  const pid_t child = TRY(spawn_process(command, output.writing.get(), errors.writing.get(),
                                        input.reading.get(), environment.data(), options.working_folder));
  output.writing = FileDescriptor();
  errors.writing = FileDescriptor();
  // Once no reader is left, a write fails with EPIPE, which tells `collect_output` to stop
  // sending.
  input.reading = FileDescriptor();

  ProcessOutput result;
  int status = 0;
  const bool collected =
      collect_output(output.reading.get(), errors.reading.get(), deadline, result, std::move(input.writing),
                     options.input, options.on_output, options.output_limit);
  // `collect_output` returns false for the deadline and the limit alike; the sizes tell which
  // error to give.
  const bool too_much = options.output_limit &&
                        result.standard_output.size() + result.standard_error.size() > options.output_limit;
  if (!collected || !wait_for_exit(child, deadline, status)) {
    kill(-child, SIGKILL);
    waitpid(child, nullptr, 0);
    if (too_much) {
      return fail(AppError::message(fmt::format("{} printed more than {} bytes and was stopped",
                                                command.front(), options.output_limit)));
    }
    return fail(AppError::io_context(command.front(), std::make_error_code(std::errc::timed_out)));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Result<> start_detached_process(const std::vector<std::string>& command) {
  return start_detached_process(command, std::string());
}

Result<> start_detached_process(const std::vector<std::string>& command, const std::string& working_folder) {
  if (command.empty()) return fail(AppError::invalid_input("no program to start"));
  const FileDescriptor nowhere(open("/dev/null", O_WRONLY | O_CLOEXEC));
  const pid_t child = TRY(spawn_process(command, nowhere.get(), nowhere.get(), -1, environ, working_folder));
  // Waits for as long as the program runs, so that it does not remain a zombie after its exit.
  std::thread([child] { waitpid(child, nullptr, 0); }).detach();
  return {};
}

Result<> open_with_default_program(const std::string& target) {
  // A target such as "-notes" becomes "./-notes", so that xdg-open does not take it for an option.
  // Success means only that xdg-open started.
  return start_detached_process({"xdg-open", target.starts_with('-') ? "./" + target : target});
}

// Lifts the soft limit to the hard one and returns the soft limit then in force: the old one where
// raising fails, 1024 where it cannot be read, and 1,048,576 where it is unlimited.
std::size_t raise_open_file_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return 1024;
  if (files.rlim_cur < files.rlim_max) {
    rlimit raised = files;
    raised.rlim_cur = files.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) files = raised;
  }
  return files.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(files.rlim_cur);
}

}  // namespace quilvane
