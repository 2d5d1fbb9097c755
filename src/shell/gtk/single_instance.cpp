/*
 * A launch becomes either the one running instance or a messenger to it, settled by who holds a
 * Unix socket. `acquire` first tries to connect and hand its arguments over; only when nobody
 * listens does it bind the socket itself and start a thread that runs `serve`. Both ends speak the
 * same one-line exchange and check the peer's user before any argument passes. The listening
 * side's state lives on the heap, shared between that thread and the `SingleInstance`, whose
 * destructor must stop the thread before the state goes.
 */
#include "shell/gtk/single_instance.h"

#include <cerrno>
#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/app_identity.h"
#include "base/json.h"
#include "base/log.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace quilvane {

namespace {

/// A handover is one JSON array of texts and a line feed; the answer is "ok" and a line feed.
constexpr std::size_t kMaxMessage = 1 << 20;
// Five seconds for each single read or send, not for the whole exchange.
constexpr timeval kPeerTimeout{5, 0};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // Swapping hands the old descriptor to `other`, which closes it when it is destroyed.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

Result<sockaddr_un> address_of(const Path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = socket.string();
  // The path must fit `sun_path` with its closing zero: at 108 bytes on Linux, a path of 107 bytes
  // passes and one of 108 is refused rather than cut short, which would name another file.
  if (text.size() >= sizeof(address.sun_path)) return fail_message("socket path too long: {}", text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // `send` may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
    // turns a peer that has hung up into an error here; otherwise SIGPIPE would by default end the
    // process.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

/// Reads up to and without the first line feed.
std::optional<std::string> read_line(int fd) {
  std::string line;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    // An end of stream, an error and a timeout all give nothing, even after part of a line: a
    // cut-off message is never taken for a whole one.
    if (got <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(got));
    if (const std::size_t end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    if (line.size() > kMaxMessage) return std::nullopt;
  }
}

void set_timeouts(int fd) {
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kPeerTimeout, sizeof kPeerTimeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kPeerTimeout, sizeof kPeerTimeout);
}

/// Whether the process at the other end runs as this user: nobody else may hand us arguments.
bool peer_is_same_user(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

enum class Handover { Done, NobodyListens };

Result<Handover> hand_over(const sockaddr_un& address, const std::vector<std::string>& args) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(AppError::io_context("single-instance socket", {errno, std::generic_category()}));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A refused connection or a missing socket file is an answer, not a failure: it is what lets
    // `acquire` go on to bind.
    if (errno == ECONNREFUSED || errno == ENOENT) return Handover::NobodyListens;
    return fail(AppError::io_context("connecting to the running instance", {errno, std::generic_category()}));
  }
  set_timeouts(fd.get());
  if (!peer_is_same_user(fd.get()))
    return fail_message("the running instance's socket belongs to another user");
  JsonArray list;
  for (const std::string& arg : args) list.emplace_back(arg);
  std::string message = write_json(Json(std::move(list)));
  message += '\n';
  // A missing answer compares unequal to "ok" as well, so a timeout or a hang-up counts as a
  // failure.
  if (!send_all(fd.get(), message) || read_line(fd.get()) != "ok") {
    return fail_message("the running instance did not take the arguments");
  }
  return Handover::Done;
}

}  // namespace

Path single_instance_socket_path() {
  const std::string name = std::string(kAppIdentifier) + ".instance";
  if (const auto home = test_home_dir()) return *home / ("." + name);
  if (const auto runtime = get_env_path("XDG_RUNTIME_DIR")) return *runtime / name;
  return user_config_dir() / kAppIdentifier / name;
}

struct SingleInstance::State {
  Path socket;
  Fd listener;
  Arrived arrived;
  std::thread thread;

  void serve() {
    for (;;) {
      Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // shut down
      }
      set_timeouts(peer.get());
      if (!peer_is_same_user(peer.get())) {
        log::warn("[SingleInstance] refused a handover from another user");
        continue;
      }
      const auto line = read_line(peer.get());
      auto parsed = line ? parse_json(*line) : JsonResult<Json>(fail(std::string("no message")));
      if (!parsed || !parsed->is_array()) {
        log::warn("[SingleInstance] a second launch sent something that is not a list of arguments");
        continue;
      }
      std::vector<std::string> args;
      for (const Json& arg : JsonView(*parsed).items()) args.emplace_back(JsonView(arg).text());
      // The answer goes out before `arrived` runs, so the second launch can end without waiting
      // for what this one does with the arguments.
      send_all(peer.get(), "ok\n");
      log::info("[SingleInstance] a second launch handed over {} argument(s)", args.size());
      arrived(std::move(args));
    }
  }
};

SingleInstance::SingleInstance(std::unique_ptr<State> state) : state_(std::move(state)) {}

// The order matters: the shutdown makes the blocked `accept4` fail, which ends `serve`; only then
// can the join return, and only after it may the listener and the state be freed.
SingleInstance::~SingleInstance() {
  ::shutdown(state_->listener.get(), SHUT_RDWR);
  if (state_->thread.joinable()) state_->thread.join();
  std::error_code ignored;
  std::filesystem::remove(state_->socket, ignored);
}

Result<std::variant<SingleInstance::Primary, SingleInstance::HandedOver>> SingleInstance::acquire(
    const Path& socket, const std::vector<std::string>& args, Arrived arrived) {
  const sockaddr_un address = TRY(address_of(socket));
  TRY(create_folders(socket.parent_path()));
  // Two tries: a socket left by a crashed instance is removed once, and a launch that lost a race to bind
  // hands over to the winner.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (TRY(hand_over(address, args)) == Handover::Done) return HandedOver{};
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener)
      return fail(AppError::io_context("single-instance socket", {errno, std::generic_category()}));
    // Under this mask `bind` creates the socket file with mode 0700 (0777 without 0077), so other
    // ordinary users cannot connect. The mask belongs to the whole process, so it is put back at
    // once.
    const mode_t old_mask = ::umask(0077);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::umask(old_mask);
    if (bound != 0) {
      if (errno != EADDRINUSE || attempt > 0) {
        return fail(AppError::io(socket, {errno, std::generic_category()}));
      }
      // Someone may have bound it a moment ago and not listen yet; after a while without an answer it is
      // stale, left by an instance that crashed.
      for (int wait = 0; wait < 10; ++wait) {
        if (hand_over(address, args).value_or(Handover::NobodyListens) == Handover::Done) return HandedOver{};
        // Ten rounds of 20 ms give the other launch about 200 ms to reach `listen`.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::error_code ignored;
      std::filesystem::remove(socket, ignored);
      continue;
    }
    if (::listen(listener.get(), 8) != 0) return fail(AppError::io(socket, {errno, std::generic_category()}));
    auto state = std::make_unique<State>();
    state->socket = socket;
    state->listener = std::move(listener);
    state->arrived = std::move(arrived);
    // The thread gets a reference to the heap object, which stays put when the `unique_ptr` moves
    // into the `SingleInstance`.
    State& running = *state;
    state->thread = std::thread([&running] { running.serve(); });
    return Primary{std::unique_ptr<SingleInstance>(new SingleInstance(std::move(state)))};
  }
  return fail_message("could not take the single-instance socket {}", socket.string());
}

}  // namespace quilvane
