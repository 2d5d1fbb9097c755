#include "proxy/upstream/response_checks.h"

#include "base/crypto.h"
#include "base/text.h"
#include "convert/sse.h"

namespace quilvane::proxy {
namespace {

StartVerdict failed(std::string text) {
  return {StartVerdict::Kind::Failed, ProxyError::transform(std::move(text))};
}

StartVerdict failure_of(JsonView subject, std::string_view default_message, bool status_code) {
  const JsonView err = subject["error"].exists() ? subject["error"] : subject;
  std::string message(default_message);
  if (auto text = err["message"].string()) {
    message = *text;
  } else if (auto text = err.string()) {
    message = *text;
  }
  std::string code = "upstream_error";
  if (auto text = err["type"].string()) {
    code = *text;
  } else if (auto text = err["code"].string()) {
    code = *text;
  } else if (auto text = subject["status"].string(); status_code && text) {
    code = *text;
  }
  return failed(fmt::format("Responses upstream {}: {}", code, message));
}

}  // namespace

StartVerdict stream_start_verdict(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  const std::string_view rest = trim_start(text);
  if (rest.empty()) return {};
  const auto refused = [](std::string_view what) {
    return StartVerdict{StartVerdict::Kind::Failed,
                        ProxyError::forward_failed(fmt::format("上游对流式请求的回答不是事件流: {}", what))};
  };
  if (rest.front() == '<') return refused("a page");
  if (rest.front() == '{' || rest.front() == '[') return {StartVerdict::Kind::Passed, std::nullopt};
  std::string_view lines = rest;
  for (std::size_t end = lines.find('\n'); end != std::string_view::npos; end = lines.find('\n')) {
    std::string_view line = lines.substr(0, end);
    lines.remove_prefix(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with(':')) continue;
    const std::string_view field = line.substr(0, line.find(':'));
    if (field == "event" || field == "id" || field == "retry") continue;
    if (field != "data") return refused("a line that is no event field");
    const std::string_view payload = trim(line.substr(field.size() + 1));
    if (payload.empty()) continue;
    if (payload == "[DONE]" || payload.front() == '{' || payload.front() == '[')
      return {StartVerdict::Kind::Passed, std::nullopt};
    return refused("an event whose data is no JSON");
  }
  return {};
}

StartVerdict responses_event_verdict(std::string_view event_text) {
  std::optional<std::string> name;
  std::vector<std::string_view> data;
  for (auto line : split(event_text, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("event:")) {
      name = std::string(trim(line.substr(6)));
    } else if (auto value = strip_sse_field_prefix(line, "data")) {
      data.push_back(*value);
    }
  }
  if (data.empty()) return {};
  const auto parsed = parse_event_json(join(data, "\n"));
  if (!parsed) return {};
  const JsonView value(*parsed);
  std::optional<std::string> type;
  if (name && !name->empty()) {
    type = name;
  } else if (auto text = value["type"].string()) {
    type = std::string(*text);
  }
  const JsonView subject = value["response"].exists() ? value["response"] : value;
  const auto status = subject["status"].string();
  if (subject.is_object() &&
      ((status && is_one_of(*status, {"failed", "cancelled"})) || subject["error"].has_value()))
    return failure_of(subject, "Responses upstream failed before output", true);
  if (!type || is_one_of(*type, {"response.created", "response.in_progress", "response.queued"})) return {};
  if (is_one_of(*type, {"error", "response.failed"}))
    return failure_of(subject, "Responses upstream emitted an error before output", false);
  return {StartVerdict::Kind::Passed};
}

StartVerdict responses_body_verdict(std::string_view text) {
  const auto trimmed = trim(text);
  if (trimmed.empty() || !(trimmed.starts_with('{') || trimmed.starts_with('['))) return {};
  if (!parse_json(trimmed)) return {};
  if (auto failure = responses_failure_text(text))
    return failed(fmt::format("Responses upstream returned a 2xx failure: {}", *failure));
  return {StartVerdict::Kind::Passed};
}

std::optional<std::string> responses_failure_text(std::string_view text) {
  const auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const JsonView body(*parsed);
  const auto status = body["status"].string();
  const bool failure = (status && is_one_of(*status, {"failed", "cancelled"})) || body["error"].has_value();
  if (!failure) return std::nullopt;
  const JsonView err = body["error"].exists() ? body["error"] : body;
  std::string code = "error";
  if (auto t = err["type"].string()) {
    code = *t;
  } else if (auto t = err["code"].string()) {
    code = *t;
  } else if (status) {
    code = *status;
  }
  std::optional<std::string_view> message = err["message"].string();
  if (!message) message = err.string();
  std::string chosen;
  if (message && !is_blank(*message)) {
    chosen = *message;
  } else {
    chosen = status == std::optional<std::string_view>("cancelled") ? "response generation was cancelled"
                                                                    : "response generation failed";
  }
  return fmt::format("{}: {}", code, chosen);
}

std::optional<std::string> anthropic_error_envelope_text(std::string_view text) {
  const auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const JsonView body(*parsed);
  if (body["type"].string() != std::optional<std::string_view>("error") && !body["error"].has_value())
    return std::nullopt;
  const JsonView err = body["error"].exists() ? body["error"] : body;
  const std::string code(err.is_object() ? err["type"].string().value_or("error") : "error");
  if (auto m = err["message"].string()) return fmt::format("{}: {}", code, *m);
  if (auto m = err.string()) return fmt::format("{}: {}", code, *m);
  return fmt::format("{}: {}", code, write_json(*err.get()));
}

std::string json_digest(const Json* value) {
  if (!value) return "absent";
  return sha256_hex(to_canonical_json(*value)).substr(0, 16);
}

}  // namespace quilvane::proxy
