// The page in the main window: the embedded front end it is served, the calls it makes and the core's events
// it is sent.
#include <gtk/gtk.h>

#include "base/log.h"
#include "base/told.h"
#include "platform/environment.h"
#include "shell/gtk/shell_state.h"

namespace quilvane {

// Takes a reference of its own to both objects, because the answer may be sent long after the
// message handler has returned.
PendingReply::PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

// The last owner may let go on another thread, while these objects belong to the main one. The
// pointers are copied into the job, since this object is gone by the time it runs.
PendingReply::~PendingReply() {
  post_to_main_loop([reply = reply_, context = context_] {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

// The first character tells the page how to read the rest: 0 is a failure, 1 a plain success, 2 a
// success with warnings. A result of null gives 1null, and with the warnings ["w"] it gives
// 2{"ok":null,"warnings":["w"]}. Both texts must already be JSON, as they are inserted unchanged.
// Warnings given with a failure are dropped. Call it on the main thread.
void PendingReply::send(bool ok, std::string_view json_text, std::string_view warnings) {
  std::string text;
  if (ok && !warnings.empty()) {
    text = fmt::format(R"(2{{"ok":{},"warnings":{}}})", json_text, warnings);
  } else {
    text = ok ? "1" : "0";
    text += json_text;
  }
  JSCValue* value = jsc_value_new_string(context_, text.c_str());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string GtkShell::State::start_url() const {
  const WindowConfig* config = context.window(kMainWindowLabel);
  std::string url = fmt::format("{}/{}", kEmbeddedOrigin, config ? config->url : "index.html");
  // A test may open another page in the window, to see that it is refused.
  if (test_home_dir()) {
    // The variable counts only alongside a test home directory, and an empty value leaves the
    // normal address in place.
    if (auto other = get_env("QUILVANE_TEST_START_URL"); other && !other->empty()) url = *other;
  }
  return url;
}

// Holds events until the page calls events.listening, which delivers the held ones. A newly
// committed document makes the shell hold them again.
void GtkShell::State::send_event(HeldEvents::Event event) {
  if (held_events.heard()) {
    deliver(event);
  } else {
    held_events.hold(std::move(event));
  }
}

void GtkShell::State::deliver(const HeldEvents::Event& event) const {
  // Events go to the application's own pages only.
  if (!caller_is_embedded()) return;
  // The name is quoted as a JSON string, while the payload is JSON text already and goes in as a
  // JavaScript value. The ?. turns the call into nothing on a page that has not defined the
  // function.
  const std::string script =
      fmt::format("window.__quilvaneDeliver?.({}, {});", json_string(event.name), event.payload);
  webkit_web_view_evaluate_javascript(web_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// ---- The embedded front end

void GtkShell::State::serve_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<State*>(data);
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
  // The host must be localhost with no port written, which GLib reports as -1. An address that
  // does not parse gives a null uri and fails here before its host is read.
  const bool ours = uri && g_strcmp0(g_uri_get_host(uri), "localhost") == 0 && g_uri_get_port(uri) == -1;
  // Copied before the unref below, since GLib's path belongs to the uri.
  const std::string path = uri ? g_uri_get_path(uri) : "";
  if (uri) g_uri_unref(uri);
  auto asset = ours ? serve_asset(*state->context.assets, path) : fail_message("not an embedded page");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", asset.error().text().c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // An empty path and / both stand for /index.html when the policy is chosen further down.
  const std::string page = path.empty() || path == "/" ? "/index.html" : path;
  // Moved to the heap so that the GBytes can point into it without another copy. The free function
  // deletes it with the last reference, which the stream holds once the local one is released.
  auto* content = new std::string(std::move(asset->content));
  GBytes* bytes = g_bytes_new_with_free_func(
      content->data(), content->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
      content);
  const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The index page gets the policy prepared in the context; another page gets one built from the
  // hashes of its own inline code.
  const std::string policy = page == "/index.html"
                                 ? state->context.content_security_policy
                                 : content_security_policy(state->context.assets->inline_hashes_of(page));
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  // The response takes over the headers, so they are not released here.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// ---- Calls from the page

gboolean GtkShell::State::message_arrived(WebKitUserContentManager*, JSCValue* message,
                                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* state = static_cast<State*>(data);
  // WebKit reads messages in a JavaScript context of its own, which it frees after a quiet spell and makes
  // anew for the next call. Kept for the life of the process, that costs one machine instead of many.
  static JSCContext* const kept_context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  (void)kept_context;
  // Made before the checks, so that a refused call is answered too and the page's promise does not
  // stay open.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message));
  // Checked against the document the main frame shows now, never against what the message claims.
  if (auto allowed = check_caller(kMainWindowLabel, state->caller_is_embedded() ? state->committed_uri : "");
      !allowed) {
    log::warn("[IPC] refused a call from {}: not the application's own page",
              state->committed_uri.empty() ? "an unknown page" : state->committed_uri);
    pending->send(false, json_string(allowed.error().text()));
    return TRUE;
  }
  char* text = jsc_value_to_string(message);
  auto parsed = parse_json(text ? text : "");
  // Works on the raw text, so it has to come before g_free, and runs only when that text parsed.
  std::vector<std::string> repeated_key = parsed ? repeated_argument_key(text) : std::vector<std::string>();
  g_free(text);
  const JsonView call = parsed ? JsonView(*parsed) : JsonView();
  if (!call["command"].is_string()) {
    pending->send(false, json_string("a call needs a command name"));
    return TRUE;
  }
  std::string command(call["command"].text());
  // A call without args is treated as one with an empty object.
  Json args = call["args"].has_value() ? call["args"].copy() : Json(JsonObject());
  if (is_shell_command_name(command)) {
    state->shell_call(std::move(command), std::move(args), std::move(pending));
  } else {
    state->application_call(std::move(command), std::move(args), std::move(repeated_key), std::move(pending));
  }
  return TRUE;
}

void GtkShell::State::application_call(std::string command, Json args, std::vector<std::string> repeated_key,
                                       std::shared_ptr<PendingReply> pending) {
  IpcInvocation call;
  call.command = command;
  call.args = std::move(args);
  call.repeated_key = std::move(repeated_key);
  call.window_label = std::string(kMainWindowLabel);
  call.responder = IpcResponder([pending](bool ok, std::string json_text, std::string warnings) mutable {
    // The core may answer on any thread, and the reply has to be sent on the main one. The pointer
    // is moved out of the responder, which therefore answers once.
    post_to_main_loop([pending = std::move(pending), ok, json_text = std::move(json_text),
                       warnings = std::move(warnings)] { pending->send(ok, json_text, warnings); });
  });
  if (!set_up) {
    // Calls that come before set-up is done wait here and look for the hook when they are run, not
    // now. The command and the reply are captured beside the call, because the call is moved into
    // the hook and a failure still needs both.
    held_calls.push_back([this, call = std::make_shared<IpcInvocation>(std::move(call)), command, pending] {
      if (!hooks.ipc || !hooks.ipc(std::move(*call))) {
        pending->send(false, write_json(told_failure(fmt::format("Command {} not found", command),
                                                     Told::CommandNotFound, {command})));
      }
    });
    return;
  }
  // A hook that is absent or returns false means an unknown command. The reply is still usable
  // then, as the responder holds only a share of it.
  if (!hooks.ipc || !hooks.ipc(std::move(call))) {
    pending->send(false, write_json(told_failure(fmt::format("Command {} not found", command),
                                                 Told::CommandNotFound, {command})));
  }
}

void GtkShell::State::shell_call(std::string command, Json args, std::shared_ptr<PendingReply> pending) {
  // Checks the command, the page's address and the arguments against the capability before
  // anything is queued, so a refused call never reaches run_shell_command.
  if (auto allowed = check_shell_call(context.capability, command, kMainWindowLabel, committed_uri, args);
      !allowed) {
    log::warn("[IPC] {}", allowed.error().text());
    pending->send(false, json_string(allowed.error().text()));
    return;
  }
  // Outside the message handler, since a dialog runs a loop of its own.
  post_to_main_loop(
      [this, command = std::move(command), args = std::move(args), pending = std::move(pending)] {
        auto answer = run_shell_command(command, args);
        if (answer) {
          pending->send(true, write_json(*answer));
        } else {
          pending->send(false, json_string(answer.error().text()));
        }
      });
}

}  // namespace quilvane
