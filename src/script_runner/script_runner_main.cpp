// The usage-script engine, in a process of its own so that a script that crashes or corrupts the engine
// takes only this process down. It is started with nothing but its pipes and an empty environment, runs one
// phase of one script in a fresh runtime (16 MiB, a 256 KiB stack, stopped 5 s after the runtime was
// made), writes the outcome and ends.
//
// Input:  "request\n<script length>\n<script>" or "extract\n<script length>\n<script><response text>".
// Output: "ok\n<JSON text>", or "error <key>\n<the engine's message>", where the key names the step that
//         failed (the parent adds the "usage_script." prefix and its texts), "timeout" for any once the time
//         is up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <unistd.h>

extern "C" {
#include "quickjs.h"
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMemoryLimit = 16 * 1024 * 1024;
constexpr std::size_t kStackLimit = 256 * 1024;
constexpr auto kDeadline = std::chrono::seconds(5);

[[noreturn]] void finish(std::string_view head, std::string_view body) {
  std::string out(head);
  out += '\n';
  out += body;
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  // The runtime is dropped with the process: freeing it would only check for leaks a broken script made.
  _exit(0);
}

/// When the runtime stops the script: a step that fails after it failed for the time, told by the key
/// "timeout".
Clock::time_point deadline = Clock::time_point::max();

[[noreturn]] void failed(std::string_view key, std::string_view message) {
  finish("error " + std::string(Clock::now() > deadline ? "timeout" : key), message);
}

int deadline_reached(JSRuntime*, void* opaque) {
  return Clock::now() > *static_cast<Clock::time_point*>(opaque);
}

std::string exception_text(JSContext* context) {
  JSValue exception = JS_GetException(context);
  std::string text = "unknown error";
  if (const char* message = JS_ToCString(context, exception)) {
    text = message;
    JS_FreeCString(context, message);
  }
  if (JS_IsError(context, exception)) {
    JSValue stack = JS_GetPropertyStr(context, exception, "stack");
    if (const char* trace = JS_IsUndefined(stack) ? nullptr : JS_ToCString(context, stack)) {
      if (*trace) text += "\n" + std::string(trace);
      JS_FreeCString(context, trace);
    }
    JS_FreeValue(context, stack);
  }
  JS_FreeValue(context, exception);
  return text;
}

/// Evaluates the script as a strict global script and gives its completion value, an object.
JSValue evaluate(JSContext* context, const std::string& script, std::string_view key) {
  if (script.find('\0') != std::string::npos) failed(key, "the script holds a NUL character");
  JSValue value = JS_Eval(context, script.c_str(), script.size(), "eval_script",
                          JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_STRICT);
  if (JS_IsException(value)) failed(key, exception_text(context));
  if (!JS_IsObject(value)) failed(key, "the script's last statement is not an object");
  return value;
}

std::string stringify(JSContext* context, JSValue value, std::string_view serialize_key) {
  JSValue json = JS_JSONStringify(context, value, JS_UNDEFINED, JS_UNDEFINED);
  if (JS_IsException(json)) failed(serialize_key, exception_text(context));
  if (JS_IsUndefined(json)) failed("serialize_none", "");
  std::size_t size = 0;
  const char* text = JS_ToCStringLen(context, &size, json);
  if (!text) failed("get_string_failed", exception_text(context));
  std::string out(text, size);
  JS_FreeCString(context, text);
  return out;
}

}  // namespace

int main() {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const auto first = input.find('\n');
  const auto second = first == std::string::npos ? std::string::npos : input.find('\n', first + 1);
  if (second == std::string::npos) failed("runtime_create_failed", "malformed input");
  const std::string phase = input.substr(0, first);
  const std::size_t script_size = std::strtoull(input.c_str() + first + 1, nullptr, 10);
  if (input.size() - second - 1 < script_size) failed("runtime_create_failed", "malformed input");
  const std::string script = input.substr(second + 1, script_size);
  const std::string response = input.substr(second + 1 + script_size);

  JSRuntime* runtime = JS_NewRuntime();
  if (!runtime) failed("runtime_create_failed", "out of memory");
  JS_SetMemoryLimit(runtime, kMemoryLimit);
  JS_SetMaxStackSize(runtime, kStackLimit);
  deadline = Clock::now() + kDeadline;
  JS_SetInterruptHandler(runtime, &deadline_reached, &deadline);
  JSContext* context = JS_NewContext(runtime);
  if (!context) failed("context_create_failed", "out of memory");

  if (phase == "request") {
    JSValue config = evaluate(context, script, "config_parse_failed");
    JSValue request = JS_GetPropertyStr(context, config, "request");
    if (JS_IsException(request)) failed("request_missing", exception_text(context));
    if (!JS_IsObject(request)) failed("request_missing", "request is not an object");
    finish("ok", stringify(context, request, "request_serialize_failed"));
  }
  if (phase == "extract") {
    JSValue config = evaluate(context, script, "config_reparse_failed");
    JSValue extractor = JS_GetPropertyStr(context, config, "extractor");
    if (JS_IsException(extractor)) failed("extractor_missing", exception_text(context));
    if (!JS_IsFunction(context, extractor)) failed("extractor_missing", "extractor is not a function");
    if (response.find('\0') != std::string::npos)
      failed("response_parse_failed", "the response holds a NUL character");
    JSValue parsed = JS_ParseJSON(context, response.c_str(), response.size(), "<input>");
    if (JS_IsException(parsed)) failed("response_parse_failed", exception_text(context));
    JSValue result = JS_Call(context, extractor, JS_UNDEFINED, 1, &parsed);
    if (JS_IsException(result)) failed("extractor_exec_failed", exception_text(context));
    finish("ok", stringify(context, result, "result_serialize_failed"));
  }
  failed("runtime_create_failed", "unknown phase");
}
