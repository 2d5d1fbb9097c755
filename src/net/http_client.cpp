// libcurl's multi interface, driven by the I/O thread's Asio context: curl says which sockets and which
// time-out it waits for, Asio tells it when they are ready. Every curl call is made on the I/O thread.
#include "net/http_client.h"

#include <deque>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>

#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/url.h"
#include "net/trust_roots.h"
#include "platform/shared_library.h"
#include "platform/system_proxy.h"

namespace quilvane::net {
namespace {

namespace asio = boost::asio;
using Kind = HttpError::Kind;

/// Body bytes held for the caller before the transfer pauses.
constexpr std::size_t kBufferedBody = 64 * 1024;

/// libcurl's functions. The library is opened by the first transfer, not at the program's start: a run that
/// makes no outbound request (a driver at rest, the proxy relaying on its own connections) never loads it,
/// nor the twenty-one libraries it pulls in.
struct Curl {
  // Each field takes its exact type from the curl header, so calls through it are type-checked.
  // `decltype` does not evaluate its operand, so naming the functions here creates no link to the
  // library.
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_pause) easy_pause;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_global_init) global_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_socket_action) multi_socket_action;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

/// Opens and initialises libcurl once; the loader's reason where it cannot.
const Result<Curl>& loaded_curl() {
  // The static runs this once, on the first call, and keeps the outcome either way: a library that
  // failed to open is not tried again, and later callers get the same error.
  static const Result<Curl> loaded = []() -> Result<Curl> {
    const SharedLibrary library = TRY(SharedLibrary::open("libcurl.so.4"));
    Curl curl;
    // The field decides the signature and the string decides the symbol, so the two must name the
    // same function.
    TRY(library.find(curl.easy_cleanup, "curl_easy_cleanup"));
    TRY(library.find(curl.easy_getinfo, "curl_easy_getinfo"));
    TRY(library.find(curl.easy_init, "curl_easy_init"));
    TRY(library.find(curl.easy_pause, "curl_easy_pause"));
    TRY(library.find(curl.easy_setopt, "curl_easy_setopt"));
    TRY(library.find(curl.easy_strerror, "curl_easy_strerror"));
    TRY(library.find(curl.global_init, "curl_global_init"));
    TRY(library.find(curl.multi_add_handle, "curl_multi_add_handle"));
    TRY(library.find(curl.multi_cleanup, "curl_multi_cleanup"));
    TRY(library.find(curl.multi_info_read, "curl_multi_info_read"));
    TRY(library.find(curl.multi_init, "curl_multi_init"));
    TRY(library.find(curl.multi_remove_handle, "curl_multi_remove_handle"));
    TRY(library.find(curl.multi_setopt, "curl_multi_setopt"));
    TRY(library.find(curl.multi_socket_action, "curl_multi_socket_action"));
    TRY(library.find(curl.slist_append, "curl_slist_append"));
    TRY(library.find(curl.slist_free_all, "curl_slist_free_all"));
    (void)curl.global_init(CURL_GLOBAL_DEFAULT);
    return curl;
  }();
  return loaded;
}

/// libcurl, once `loaded_curl` has opened it: every transfer is started after that.
const Curl& curl() { return *loaded_curl(); }

/// Runs `job` on the I/O thread: at once there, else posted.
void on_io(Job job) {
  // The job may run before `on_io` returns or well after it, so it must own whatever it uses.
  if (on_io_thread()) {
    job();
  } else {
    post_io(std::move(job));
  }
}

struct Multi;

/// One request on the wire: its easy handle and what has arrived of the response.
struct Transfer {
  // Keeps the connection pool alive as long as the transfer, even when the client that started it
  // is gone.
  std::shared_ptr<Multi> multi;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // True from `multi_add_handle` until `multi_remove_handle`, so that the handle is taken out of
  // the pool just once, by `finish` or else by the destructor.
  bool attached = false;
  // curl keeps this address and writes into it, so a `Transfer` must not be moved once its handle
  // is set up.
  char error_text[CURL_ERROR_SIZE] = {};

  HttpResponse head;
  // Set by the blank line that ends the head, or at the latest by the first body bytes. From then
  // on `on_header` leaves `head` alone, which lets `send` move it out.
  bool head_done = false;
  // Body bytes the caller has not taken yet. They stay readable after `finish`, so a failure late
  // in the body does not swallow what came before it.
  std::string pending;
  // curl has been told to hold the body back; `TransferBody::next` starts it again.
  bool paused = false;
  bool finished = false;
  std::optional<HttpError> error;
  /// The one task waiting for the head or the next chunk.
  Job waiter;
  std::optional<std::stop_callback<Job>> on_stop;

  void wake() {
    // Posted, since this is also called from inside curl's callbacks, and the woken task may
    // itself call curl or drop the transfer. Taking the waiter out makes one wait end in one wake.
    // A wake without a waiter loses nothing, because the tasks check the state before they wait.
    if (waiter) post_io(std::exchange(waiter, nullptr));
  }
  void finish(std::optional<HttpError> failure);
  ~Transfer();
};

/// A socket that curl watches, and what it waits for.
struct Watch {
  asio::posix::stream_descriptor descriptor;
  int what = CURL_POLL_NONE;
  // Whether a wait is already pending, kept for each direction so that none is started twice.
  bool reading = false;
  bool writing = false;
};

/// The connection pool of one client. Lives on the I/O thread.
struct Multi : std::enable_shared_from_this<Multi> {
  CURLM* handle = nullptr;
  asio::steady_timer timer{io_context()};
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches;

  Multi() {
    handle = curl().multi_init();
    // These callbacks are how curl reports its sockets and its time-out. Both get `this` as a raw
    // pointer, so a `Multi` must stay where it was made.
    curl().multi_setopt(handle, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    curl().multi_setopt(handle, CURLMOPT_SOCKETDATA, this);
    curl().multi_setopt(handle, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl().multi_setopt(handle, CURLMOPT_TIMERDATA, this);
  }

  ~Multi() {
    // The sockets belong to curl, which closes them itself; without the release each descriptor
    // would close its socket too.
    for (auto& [socket, watch] : watches) watch->descriptor.release();
    curl().multi_cleanup(handle);
  }

  void act(curl_socket_t socket, int events) {
    int running = 0;
    // `socket` is a ready socket or `CURL_SOCKET_TIMEOUT`. curl does its work in here and calls
    // back into `on_header`, `on_body`, `on_socket` and `on_timer`. Finished transfers are
    // gathered after it returns, because `finish` removes handles and curl forbids that inside its
    // callbacks.
    curl().multi_socket_action(handle, socket, events, &running);
    collect_finished();
  }

  void collect_finished() {
    int left = 0;
    while (CURLMsg* message = curl().multi_info_read(handle, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      Transfer* transfer = nullptr;
      curl().easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
      // Copied out first: `finish` removes the handle, and curl's message is not valid after that.
      const CURLcode code = message->data.result;
      transfer->finish(code == CURLE_OK ? std::nullopt : std::optional(describe(*transfer, code)));
    }
  }

  static HttpError describe(const Transfer& transfer, CURLcode code) {
    long connect_code = 0;
    curl().easy_getinfo(transfer.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    // The buffer describes the particular case. curl may leave it empty, and then the general text
    // for the code is used.
    const std::string detail = transfer.error_text[0] ? transfer.error_text : curl().easy_strerror(code);
    // Codes not listed below stay `Protocol`. The proxy's status for CONNECT is looked at last and
    // overrides the code: a 407 gives `ProxyAuth` and a 502 gives `Proxy`, whatever error curl
    // made of it.
    Kind kind = Kind::Protocol;
    switch (code) {
      case CURLE_OPERATION_TIMEDOUT: kind = Kind::Timeout; break;
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: kind = Kind::Connect; break;
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_CERTPROBLEM: kind = Kind::Tls; break;
      case CURLE_PROXY: kind = Kind::Proxy; break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL: kind = Kind::Invalid; break;
      default: break;
    }
    // Some proxies answer a CONNECT without valid credentials with 401 rather than 407.
    if (connect_code >= 300)
      kind = connect_code == 407 || connect_code == 401 ? Kind::ProxyAuth : Kind::Proxy;
    return {kind, detail};
  }

  void watch(const std::shared_ptr<Watch>& watch, bool for_reading) {
    bool& armed = for_reading ? watch->reading : watch->writing;
    // Requests to arm can come from `on_socket` and from the handler below; when they overlap,
    // they end in one wait.
    if (armed) return;
    armed = true;
    const auto wait =
        for_reading ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    // An Asio wait fires once, so the handler arms it again for as long as curl wants that
    // direction. It holds the `Watch` strongly, to keep the descriptor for the wait, but the
    // `Multi` weakly, so that an idle connection does not keep the pool alive.
    watch->descriptor.async_wait(
        wait, [self = weak_from_this(), watch, for_reading](boost::system::error_code error) {
          (for_reading ? watch->reading : watch->writing) = false;
          const auto multi = self.lock();
          if (!multi || error) return;
          // Read before `act`, during which curl may drop the socket and `on_socket` release the
          // descriptor.
          const curl_socket_t socket = watch->descriptor.native_handle();
          multi->act(socket, for_reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
          // curl may have dropped or changed the socket meanwhile.
          const auto still = multi->watches.find(socket);
          // The same number may by now stand for a new socket, so the `Watch` itself is compared
          // too.
          if (still == multi->watches.end() || still->second != watch) return;
          const int wanted = for_reading ? CURL_POLL_IN : CURL_POLL_OUT;
          if (watch->what & wanted) multi->watch(watch, for_reading);
        });
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* data, void*) {
    auto& multi = *static_cast<Multi*>(data);
    if (what == CURL_POLL_REMOVE) {
      const auto found = multi.watches.find(socket);
      if (found != multi.watches.end()) {
        found->second->what = CURL_POLL_NONE;
        // Cancelling ends the pending waits, and releasing gives the socket back unclosed, as it
        // is curl's to close.
        found->second->descriptor.cancel();
        found->second->descriptor.release();
        multi.watches.erase(found);
      }
      return 0;
    }
    // A socket seen for the first time gets an empty entry here, filled on the next line; a known
    // one keeps its `Watch` and the waits already pending on it.
    auto& watch = multi.watches[socket];
    if (!watch) watch = std::make_shared<Watch>(asio::posix::stream_descriptor(io_context(), socket));
    watch->what = what;
    // Arming happens after curl returns: a ready socket must not re-enter curl from its own callback.
    post_io([self = multi.weak_from_this(), watch, what] {
      const auto alive = self.lock();
      // If curl has changed its mind since, the job posted by that later call does the arming.
      if (!alive || watch->what != what) return;
      if (what & CURL_POLL_IN) alive->watch(watch, true);
      if (what & CURL_POLL_OUT) alive->watch(watch, false);
    });
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* data) {
    auto& multi = *static_cast<Multi*>(data);
    // curl has one time-out at a time: each call replaces the one before, and a negative value
    // just clears it.
    multi.timer.cancel();
    if (timeout_ms < 0) return 0;
    // A time-out of zero goes through the timer as well, so that `act` is not entered from within
    // curl's own callback.
    multi.timer.expires_after(std::chrono::milliseconds(timeout_ms));
    multi.timer.async_wait([self = multi.weak_from_this()](boost::system::error_code error) {
      const auto alive = self.lock();
      if (alive && !error) alive->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }
};

void Transfer::finish(std::optional<HttpError> failure) {
  // The first outcome stands. A cancellation or a time limit that comes after the end changes
  // nothing, and neither does an end after a cancellation.
  if (finished) return;
  finished = true;
  error = std::move(failure);
  if (attached) {
    curl().multi_remove_handle(multi->handle, easy);
    attached = false;
  }
  wake();
}

Transfer::~Transfer() {
  // A transfer may be dropped by a thread other than the I/O thread; curl is only touched there.
  on_io([multi = std::move(multi), easy = easy, list = header_list, attached = attached] {
    // The captured `multi` keeps the pool alive until all three steps are done. The handle leaves
    // the pool before it is cleaned up, and the header list goes last because curl uses it without
    // copying it.
    if (attached) curl().multi_remove_handle(multi->handle, easy);
    curl().easy_cleanup(easy);
    curl().slist_free_all(list);
  });
}

std::optional<unsigned> parse_status_line(std::string_view line, std::string& reason) {
  // "HTTP/1.1 404 Not Found" gives 404 and "Not Found"; "HTTP/2 200" gives 200 and an empty
  // reason. Any other line gives nothing, and `on_header` then takes it for a field or the end of
  // the head.
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(space + 1);
  const auto code = parse_number<unsigned>(rest.substr(0, 3));
  if (!code) return std::nullopt;
  reason = std::string(trim(rest.substr(std::min<std::size_t>(3, rest.size()))));
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // curl passes one whole header line per call, line end included. A return value other than the
  // full byte count would make it abort the transfer, so lines that are ignored are still counted
  // as taken.
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line = trim_end(std::string_view(data, size * count), "\r\n");
  if (transfer.head_done) return size * count;  // trailers
  std::string reason;
  if (const auto status = parse_status_line(line, reason)) {
    transfer.head.status = *status;
    transfer.head.reason = std::move(reason);
    // A new status line starts a new head. After a 103 and then a 200, the fields that came with
    // the 103 are gone.
    transfer.head.headers.clear();
  } else if (line.empty()) {
    // 1xx answers come before the real head.
    if (transfer.head.status >= 200) {
      transfer.head_done = true;
      transfer.wake();
    }
  } else if (const auto field = split_once(line, ":")) {
    transfer.head.headers.push_back({std::string(field->first), std::string(trim(field->second))});
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // A piece is taken whenever nothing is held, however large it is, or it could never be
  // delivered. With 60 KiB held, another 8 KiB would make 68, more than the 64 allowed, so curl is
  // paused instead.
  if (!transfer.pending.empty() && transfer.pending.size() + bytes > kBufferedBody) {
    // curl hands the same bytes again once the caller has taken what is held.
    transfer.paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer.head_done = true;
  transfer.pending.append(data, bytes);
  transfer.wake();
  return bytes;
}

class TransferBody final : public BodyReader {
 public:
  explicit TransferBody(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

  Task<Result<std::optional<std::string>, HttpError>> next() override {
    Transfer& transfer = *transfer_;
    // A wake says only that something has changed, so the state is checked again before going on.
    while (transfer.pending.empty() && !transfer.finished) {
      co_await await_callback([&](auto done) { transfer.waiter = done; });
    }
    if (!transfer.pending.empty()) {
      // Takes everything held at once, so one chunk may join several of curl's pieces.
      std::string chunk = std::exchange(transfer.pending, {});
      if (transfer.paused && !transfer.finished) {
        // Cleared before the call, as curl may deliver the bytes it kept through `on_body` before
        // `easy_pause` returns, and `on_body` may pause again. `pending` has been emptied by then
        // for the same reason. A finished transfer is left out, since its handle is no longer in
        // the pool.
        transfer.paused = false;
        curl().easy_pause(transfer.easy, CURLPAUSE_CONT);
      }
      co_return chunk;
    }
    // Reached only when nothing is held any more. The error is copied and not moved, so that the
    // next call gives the same answer.
    if (transfer.error) co_return fail(*transfer.error);
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Transfer> transfer_;
};

std::string title_case(std::string_view name) {
  std::string out(name);
  bool start = true;
  for (char& c : out) {
    // Turns "x-api-key" into "X-Api-Key". Letters inside a part are lowered, so "ETag" becomes
    // "Etag".
    c = start ? static_cast<char>(ascii_upper(std::string(1, c))[0]) : ascii_lower(c);
    start = c == '-';
  }
  return out;
}

bool is_redirect(unsigned status) {
  // Other 3xx codes, such as 304, go to the caller as ordinary answers.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

/// The address a Location header leads to, from `base`.
std::optional<std::string> resolve_location(const Url& base, std::string_view location) {
  location = trim(location);
  std::string absolute;
  if (starts_with_ignore_case(location, "http://") || starts_with_ignore_case(location, "https://")) {
    absolute = location;
  } else if (location.starts_with("//")) {
    absolute = fmt::format("{}:{}", base.scheme, location);
  } else if (location.starts_with('/')) {
    absolute = fmt::format("{}://{}{}", base.scheme, base.authority(), location);
  } else {
    // Keeps the path up to and including its last slash: with the base path "/a/b" the slash is at
    // 2, the folder is "/a/", and the location "c" leads to "/a/c".
    const std::string_view folder = std::string_view(base.path).substr(0, base.path.rfind('/') + 1);
    absolute = fmt::format("{}://{}{}{}", base.scheme, base.authority(), folder, location);
  }
  const auto parsed = Url::parse(absolute);
  if (!parsed) return std::nullopt;
  return parsed->to_string();
}

/// What a request keeps when a redirect leads to another origin: what describes the request itself, and
/// nothing its caller set for the first origin (keys, cookies, a provider's own headers of any name).
bool travels_to_other_origins(std::string_view name) {
  return is_one_of(ascii_lower(name),
                   {"accept", "accept-encoding", "accept-language", "user-agent", "content-type"});
}

bool same_origin(const Url& one, const Url& other) {
  // All three must match, so a change from http to https is already another origin, even on the
  // same host.
  return other.scheme == one.scheme && other.host == one.host &&
         other.port_or_default() == one.port_or_default();
}

}  // namespace

struct HttpClient::Pool {
  ClientConfig config;
  std::optional<Path> roots = trust_roots_file();
  /// Made on the I/O thread on first use, and let go of there.
  std::shared_ptr<Multi> multi;

  ~Pool() {
    // The job does nothing but carry the reference to the I/O thread and drop it there. Running
    // transfers hold references of their own, so the connections may outlast this.
    if (multi) on_io([last = std::move(multi)] {});
  }

  std::string proxy_for(const Url& target) const {
    // An empty string stands for no proxy, also where the system names none for the target.
    switch (config.proxy_mode) {
      case ClientConfig::ProxyMode::Explicit: return config.proxy_url;
      case ClientConfig::ProxyMode::Direct: return "";
      case ClientConfig::ProxyMode::System:
        return system_proxy_for(target.scheme, target.bare_host()).value_or("");
    }
    return "";
  }

  Result<std::shared_ptr<Transfer>, HttpError> start(const HttpRequest& request, const Url& target) {
    if (const Result<Curl>& loaded = loaded_curl(); !loaded) {
      return fail(HttpError{Kind::Invalid, loaded.error().detail()});
    }
    // Later transfers of the same client join this one, which is what lets them reuse its
    // connections.
    if (!multi) multi = std::make_shared<Multi>();
    auto transfer = std::make_shared<Transfer>();
    transfer->multi = multi;
    transfer->easy = curl().easy_init();
    CURL* easy = transfer->easy;
    if (!easy) return fail(HttpError{Kind::Invalid, "cannot start a transfer"});

    // The address as it was read and checked, never the caller's text: a reader of that text could take
    // another host from it.
    curl().easy_setopt(easy, CURLOPT_URL, target.to_string().c_str());
    // Lets `collect_finished` get from a handle back to its transfer. curl does not own what it
    // points to.
    curl().easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl().easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
    // Without this curl may use signals for its time-outs, which does not suit a program with
    // several threads.
    curl().easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl().easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // `send` follows redirects itself, because it decides at each hop which headers may go along.
    curl().easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // The proxy's answer to CONNECT would otherwise reach `on_header`, and the blank line after
    // its 200 would end the head before the real answer came.
    curl().easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl().easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl().easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, 60L);
    // Zero for both: no limit.
    const auto timeout = request.timeout.count() > 0 ? request.timeout : config.timeout;
    curl().easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl().easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    // `2TLS` offers HTTP/2 over https only; plain http stays with 1.1.
    curl().easy_setopt(easy, CURLOPT_HTTP_VERSION,
                       config.http1_only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);

    // The proxy is always set here, so curl never reads the environment on its own.
    const std::string proxy = proxy_for(target);
    curl().easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
    curl().easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (roots) {
      curl().easy_setopt(easy, CURLOPT_CAINFO, roots->c_str());
      curl().easy_setopt(easy, CURLOPT_PROXY_CAINFO, roots->c_str());
      // With the directories cleared, the file is what supplies the roots, for the target and for
      // an HTTPS proxy alike.
      curl().easy_setopt(easy, CURLOPT_CAPATH, nullptr);
      curl().easy_setopt(easy, CURLOPT_PROXY_CAPATH, nullptr);
    }

    if (request.method == "HEAD") {
      curl().easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET" || !request.body.empty()) {
      // The size has to be set before the body, because `CURLOPT_COPYPOSTFIELDS` copies that many
      // bytes. Without it curl would stop at the first zero byte.
      curl().easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl().easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, request.body.c_str());
    }
    // Setting a body makes curl send a POST, so other methods have to be named: PUT or DELETE
    // here, and a GET that carries a body below. HEAD follows from `CURLOPT_NOBODY`, and a plain
    // GET is curl's default.
    if (request.method != "GET" && request.method != "HEAD" && request.method != "POST") {
      curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET" && !request.body.empty()) {
      curl().easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "GET");
    }

    // curl would add Accept, Expect and a form Content-Type of its own; an empty entry removes each.
    curl_slist*& list = transfer->header_list;
    for (const char* own : {"Accept", "Expect", "Content-Type"}) {
      if (!find_header(request.headers, own))
        list = curl().slist_append(list, fmt::format("{}:", own).c_str());
    }
    for (const HttpHeader& header : request.headers) {
      const std::string name = config.title_case_headers ? title_case(header.name) : header.name;
      // "Name;" is curl's form for a header with an empty value; "Name:" would remove the header
      // instead.
      const std::string line = header.value.empty() ? name + ";" : fmt::format("{}: {}", name, header.value);
      list = curl().slist_append(list, line.c_str());
    }
    curl().easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl().easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl().easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl().easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl().easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());

    // No first push is needed: curl answers with a time-out through `on_timer`, and its expiry
    // starts the transfer.
    if (curl().multi_add_handle(multi->handle, easy) != CURLM_OK) {
      return fail(HttpError{Kind::Invalid, "cannot start a transfer"});
    }
    transfer->attached = true;
    if (request.stop.stop_possible()) {
      // The stop may be requested on any thread, or already have been, in which case the callback
      // runs right here. It therefore only posts. The pointer is weak because the transfer owns
      // this callback, and a strong one would keep the transfer alive through itself.
      transfer->on_stop.emplace(request.stop, [weak = std::weak_ptr(transfer)] {
        post_io([weak] {
          if (const auto alive = weak.lock()) alive->finish(HttpError{Kind::Cancelled, "request cancelled"});
        });
      });
    }
    return transfer;
  }
};

HttpClient::HttpClient(ClientConfig config) : pool_(std::make_shared<Pool>()) {
  pool_->config = std::move(config);
}

const ClientConfig& HttpClient::config() const { return pool_->config; }

Task<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  // The task holds the pool itself, so from here on it does not depend on the client object.
  const std::shared_ptr<Pool> pool = pool_;
  for (int hop = 0;; ++hop) {
    const auto target = Url::parse_for_request(request.url);
    if (!target || (target->scheme != "http" && target->scheme != "https")) {
      co_return fail(
          HttpError{Kind::Invalid, fmt::format("invalid URL {}: {}", redact_url_for_log(request.url),
                                               target ? "not http or https" : target.error())});
    }
    if (request.stop.stop_requested()) co_return fail(HttpError{Kind::Cancelled, "request cancelled"});
    const std::shared_ptr<Transfer> transfer = CO_TRY(pool->start(request, *target));
    const auto head_timer = std::make_shared<asio::steady_timer>(io_context());
    if (request.head_timeout.count() > 0) {
      head_timer->expires_after(request.head_timeout);
      head_timer->async_wait([weak = std::weak_ptr(transfer), limit = request.head_timeout](auto error) {
        const auto alive = weak.lock();
        // `error` is set when the timer was cancelled below. A head that arrived just as the timer
        // fired still wins.
        if (error || !alive || alive->head_done) return;
        alive->finish(HttpError{Kind::Timeout, fmt::format("no answer within {} ms", limit.count())});
      });
    }
    while (!transfer->head_done && !transfer->finished) {
      co_await await_callback([&](auto done) { transfer->waiter = done; });
    }
    head_timer->cancel();
    // A failure after the head is not reported here: the caller gets the head, and the body reader
    // gives the error once the held bytes are read.
    if (!transfer->head_done && transfer->error) co_return fail(*transfer->error);

    HttpResponse response = std::move(transfer->head);
    // A view into `response.headers`, so it must be used before `response` is handed on.
    const std::optional<std::string_view> location = find_header(response.headers, "location");
    std::optional<std::string> next;
    // With a limit of 10, hops 0 to 9 are followed, and a redirect in the eleventh answer is
    // returned as it stands. So is one whose Location cannot be parsed.
    if (is_redirect(response.status) && location && hop < request.max_redirects) {
      next = resolve_location(*target, *location);
    }
    const bool staying = next && [&] {
      const auto next_url = Url::parse(*next);
      return next_url && same_origin(*target, *next_url);
    }();
    // A 307 or 308 would send the body on: never to another origin, which then gets the answer instead.
    const bool keeps_body = response.status == 307 || response.status == 308;
    if (next && !staying && keeps_body && !request.body.empty()) next.reset();
    if (!next) {
      // The reader shares the transfer and keeps it running after this task has ended.
      response.body = std::make_unique<TransferBody>(transfer);
      co_return response;
    }

    // Another hop: the old body is dropped with its transfer.
    if (!staying)
      std::erase_if(request.headers, [](const HttpHeader& h) { return !travels_to_other_origins(h.name); });
    // After a 303 anything but HEAD is asked again with GET; after a 301 or 302 a POST is. 307 and
    // 308 lie above 302, so they keep the method.
    const bool becomes_get = response.status == 303 ? request.method != "HEAD"
                                                    : (response.status <= 302 && request.method == "POST");
    if (becomes_get) {
      request.method = "GET";
      request.body.clear();
      // These two describe the body that was just cleared, and would be wrong for a request
      // without one.
      std::erase_if(request.headers, [](const HttpHeader& h) {
        return equals_ignore_case(h.name, "content-type") || equals_ignore_case(h.name, "content-length");
      });
    }
    request.url = std::move(*next);
  }
}

}  // namespace quilvane::net
