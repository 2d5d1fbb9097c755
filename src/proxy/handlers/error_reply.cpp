/*
 * Maps a ProxyError to a status, a code and a message, and builds from them the replies a client
 * gets. The general and the Anthropic replies take their status from `general_status`, which
 * adjusts `proxy_error_status`; the Codex reply checks the latter itself. An upstream's error body
 * is parsed as JSON where it can be and treated as plain text where it can't, so a broken body
 * still gives a well-formed reply. Nothing here keeps state between calls: a reply depends on the
 * error, the language and the names passed in.
 */
#include "proxy/handlers/error_reply.h"

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "convert/chat_to_responses_reply.h"
#include "proxy/handlers/reply_body.h"

namespace quilvane::proxy {
namespace {

using Kind = ProxyError::Kind;

// Three-digit statuses can go on a status line. An upstream error may carry another number, such
// as 0, so callers put their own fallback in its place: 502 in `general_status`, 500 in the Codex
// reply.
bool is_sendable_status(unsigned status) { return status >= 100 && status <= 999; }

// Differs from `proxy_error_status` in two cases: a body that is too large is 502 here and 500
// there, and an upstream status that can't be sent becomes 502 here but is returned as it stands
// there.
unsigned general_status(const ProxyError& error) {
  switch (error.kind) {
    case Kind::UpstreamBodyTooLarge: return 502;
    case Kind::UpstreamError: return is_sendable_status(error.status) ? error.status : 502;
    default: return proxy_error_status(error);
  }
}

// Sets no "code" or "param"; the Codex reply adds those itself.
JsonObject error_object(std::string message, std::string_view type) {
  JsonObject object;
  object["message"] = std::move(message);
  object["type"] = type;
  return object;
}

std::string wrap_error(JsonObject object) {
  JsonObject body;
  body["error"] = std::move(object);
  return write_json(body);
}

/// One line, single spaces, at most 1800 characters.
std::string normalize_message(std::string_view message) {
  std::string line;
  std::size_t at = 0;
  while (at < message.size()) {
    const Utf8Char next = decode_utf8(message.substr(at));
    // At least one byte per turn, so that the loop ends even if the decoder reports a width of 0.
    const std::size_t width = std::max<std::size_t>(next.size, 1);
    if (is_white_space(next.code_point)) {
      // A run of white space adds one space, and none at the start: "  a\n\n b " becomes "a b"
      // once the trailing space is popped.
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      // The original bytes are copied, not the decoded character, so a sequence that does not
      // decode passes through unchanged.
      line.append(message.substr(at, width));
    }
    at += width;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  constexpr std::size_t kMaxChars = 1800;
  if (count_chars(line) <= kMaxChars) return line;
  // The cut counts characters, not bytes, so it can't split a multi-byte one. The 12-character
  // mark comes on top of it: a line of 2000 characters ends up with at most 1812.
  return fmt::format("{}…(truncated)", trim_end(take_chars(line, kMaxChars)));
}

}  // namespace

// An upstream's status is returned unchecked, so code that sends the result must test it with
// `is_sendable_status` first, as both reply paths do.
unsigned proxy_error_status(const ProxyError& error) {
  switch (error.kind) {
    case Kind::UpstreamBodyTooLarge: return 500;
    case Kind::AlreadyRunning: return 409;
    case Kind::NotRunning: return 503;
    case Kind::BindFailed:
    case Kind::StopTimeout:
    case Kind::StopFailed: return 500;
    case Kind::ForwardFailed: return 502;
    case Kind::NoAvailableProvider:
    case Kind::AllProvidersCircuitOpen:
    case Kind::NoProvidersConfigured:
    case Kind::ProviderUnhealthy: return 503;
    case Kind::UpstreamError: return error.status;
    case Kind::MaxRetriesExceeded: return 503;
    case Kind::DatabaseError: return 500;
    case Kind::ConfigError: return 400;
    case Kind::TransformError: return 422;
    case Kind::InvalidRequest: return 400;
    case Kind::Timeout:
    case Kind::StreamIdleTimeout: return 504;
    case Kind::AuthError: return 401;
    case Kind::Internal: return 500;
  }
  // The switch has no default, which lets a compiler that warns of unhandled enumerators point out
  // a new kind; a value that matches no case ends here.
  return 500;
}

// Kinds without a code of their own, such as `AlreadyRunning` or `UpstreamBodyTooLarge`, share the
// default one, and both timeouts share `quilvane_timeout`.
std::string_view proxy_error_code(const ProxyError& error) {
  switch (error.kind) {
    case Kind::ForwardFailed: return "quilvane_forward_failed";
    case Kind::NoAvailableProvider: return "quilvane_no_available_provider";
    case Kind::AllProvidersCircuitOpen: return "quilvane_all_providers_circuit_open";
    case Kind::NoProvidersConfigured: return "quilvane_no_providers_configured";
    case Kind::ProviderUnhealthy: return "quilvane_provider_unhealthy";
    case Kind::UpstreamError: return "quilvane_upstream_error";
    case Kind::MaxRetriesExceeded: return "quilvane_max_retries_exceeded";
    case Kind::DatabaseError: return "quilvane_database_error";
    case Kind::ConfigError: return "quilvane_config_error";
    case Kind::TransformError: return "quilvane_transform_error";
    case Kind::InvalidRequest: return "quilvane_invalid_request";
    case Kind::Timeout:
    case Kind::StreamIdleTimeout: return "quilvane_timeout";
    case Kind::AuthError: return "quilvane_auth_error";
    case Kind::Internal: return "quilvane_internal_error";
    default: return "quilvane_proxy_error";
  }
}

// An upstream's body goes in whole, whatever its length; it is `codex_proxy_error_response` that
// shortens it for the client. Kinds not listed, `StreamIdleTimeout` among them, use the error's
// own text.
std::string codex_error_message(const ProxyError& error) {
  switch (error.kind) {
    case Kind::ForwardFailed: return fmt::format("转发失败: {}", error.message);
    case Kind::NoAvailableProvider: return "无可用 Provider";
    case Kind::AllProvidersCircuitOpen: return "所有供应商已熔断，无可用渠道";
    case Kind::NoProvidersConfigured: return "未配置供应商";
    case Kind::ProviderUnhealthy: return fmt::format("Provider 不健康: {}", error.message);
    case Kind::UpstreamError:
      return error.body ? fmt::format("上游错误 ({}): {}", error.status, *error.body)
                        : fmt::format("上游错误 ({})", error.status);
    case Kind::MaxRetriesExceeded: return "所有 Provider 都失败，重试耗尽";
    case Kind::DatabaseError: return fmt::format("数据库错误: {}", error.message);
    case Kind::TransformError: return fmt::format("请求/响应转换错误: {}", error.message);
    case Kind::Timeout: return fmt::format("请求超时: {}", error.message);
    default: return error.text();
  }
}

std::string codex_error_message(const ProxyError& error, MessageLanguage language) {
  if (language == MessageLanguage::Chinese) return codex_error_message(error);
  switch (error.kind) {
    // Worded here so that the upstream's body is part of the message in this language too, as it
    // is in the Chinese one.
    case Kind::UpstreamError:
      return error.body ? fmt::format("Upstream error ({}): {}", error.status, *error.body)
                        : fmt::format("Upstream error ({})", error.status);
    default: return error.client_text(language);
  }
}

namespace {

/// The reply with the upstream's headers after its own content type.
ProxyResponse with_upstream_headers(ProxyResponse reply, const ProxyError& error) {
  // `true` leaves out the upstream's content type and coding: the body here is newly written JSON,
  // and a kept "gzip" label would make the client try to unpack plain text.
  for (auto& header : upstream_headers_for_client(error.upstream_headers, true)) {
    reply.headers.push_back(std::move(header));
  }
  return reply;
}

// Expects the status that will be sent, after `general_status`: an upstream status of 0 arrives as
// 502 and gives "api_error", as does a status without a case, such as 422.
std::string_view anthropic_type_for_status(unsigned status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 402: return "billing_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 503:
    case 529: return "overloaded_error";
    case 504: return "timeout_error";
    default: return "api_error";
  }
}

}  // namespace

ProxyResponse proxy_error_into_response(const ProxyError& error, MessageLanguage language) {
  const unsigned status = general_status(error);
  if (!error.is(Kind::UpstreamError)) {
    return ProxyResponse::json(status, wrap_error(error_object(error.client_text(language), "proxy_error")));
  }
  // The text quotes the upstream's number even where the reply can't use it: status 0 is sent as
  // 502 with "Upstream error (status 0)".
  if (!error.body) {
    return with_upstream_headers(
        ProxyResponse::json(status,
                            wrap_error(error_object(fmt::format("Upstream error (status {})", error.status),
                                                    "upstream_error"))),
        error);
  }
  // A JSON body keeps its own shape and is not wrapped in another "error"; it is written out
  // again, so its spacing may change. Other text becomes the message of a wrapped error.
  if (auto parsed = parse_json(*error.body)) {
    return with_upstream_headers(ProxyResponse::json(status, write_json(*parsed)), error);
  }
  return with_upstream_headers(
      ProxyResponse::json(status, wrap_error(error_object(*error.body, "upstream_error"))), error);
}

ProxyResponse anthropic_error_from_upstream(const ProxyError& error) {
  const unsigned status = general_status(error);
  std::optional<Json> body;
  // An empty body counts as none. Text that isn't JSON is passed on as a JSON string, so the
  // conversion below has one kind of input.
  if (error.body && !error.body->empty()) body = parse_json(*error.body).value_or(Json(*error.body));
  const Json converted = codex_error_from_upstream_body(body ? &*body : nullptr);
  std::string message(JsonView(converted)["error"]["message"].text());
  // Keeps the client from getting an error with a blank message when the body held nothing usable.
  if (is_blank(message)) message = fmt::format("Upstream error (status {})", error.status);
  JsonObject inner;
  // The type follows the status sent, not whatever type the upstream's body gave.
  inner["type"] = anthropic_type_for_status(status);
  inner["message"] = normalize_message(message);
  JsonObject reply;
  reply["type"] = "error";
  reply["error"] = std::move(inner);
  return with_upstream_headers(ProxyResponse::json(status, write_json(reply)), error);
}

ProxyResponse codex_proxy_error_response(std::optional<std::string_view> provider_name,
                                         std::string_view request_model, std::string_view endpoint,
                                         const ProxyError& error, MessageLanguage language) {
  const unsigned reported = proxy_error_status(error);
  // The fallback is 500 here, not the 502 of the general reply.
  const unsigned status = is_sendable_status(reported) ? reported : 500;
  const std::string provider(provider_name.value_or("unknown"));
  const bool upstream = error.is(Kind::UpstreamError);

  JsonObject object;
  if (upstream) {
    std::optional<Json> body;
    if (error.body) body = parse_json(*error.body).value_or(Json(*error.body));
    Json converted = codex_error_from_upstream_body(body ? &*body : nullptr);
    // Without an "error" object in the converted body, `object` stays empty, and the steps below
    // fill in its message, type, code and param.
    if (auto* inner = find_object(converted, "error")) object = std::move(*inner);
  } else {
    object = error_object(codex_error_message(error, language), "proxy_error");
    object["code"] = proxy_error_code(error);
    object["param"] = nullptr;
  }

  std::string message;
  // A 413 replaces the upstream's message altogether with advice on making the request smaller;
  // its other members, such as "type", are still kept.
  if (upstream && error.status == 413) {
    message = fmt::format(
        "Upstream provider rejected the request with HTTP 413 (Payload Too Large). The request body exceeds "
        "the upstream gateway's size limit; this is the provider's server-side limit, not a Quilvane limit. "
        "Provider: {}; model: {}; endpoint: {}. To recover, shrink the request: run /compact, remove large "
        "pasted logs or inline images, or ask the provider to raise its request body limit (e.g. nginx "
        "client_max_body_size).",
        provider, request_model, endpoint);
  } else {
    const auto upstream_message = member(object, "message").string();
    // Copied, because the "message" member it is read from is overwritten below. A missing, blank
    // or non-string message falls back to the short one.
    const std::string cause = upstream_message && !is_blank(*upstream_message)
                                  ? std::string(*upstream_message)
                                  : codex_error_message(error, language);
    const std::string note = upstream ? fmt::format("; upstream_status: HTTP {}", error.status) : "";
    // The cause comes last, so when `normalize_message` shortens the line, a long cause loses its
    // tail while the endpoint, provider and model before it are kept, unless they are very long
    // themselves.
    message = fmt::format(
        "Quilvane local proxy failed while handling Codex endpoint {}. Provider: {}; model: {}{}; cause: {}",
        endpoint, provider, request_model, note, cause);
  }
  object["message"] = normalize_message(message);
  const auto type = member(object, "type").string();
  if (!type || is_blank(*type)) object["type"] = "proxy_error";
  // An upstream's code that isn't null is kept whatever its JSON type; a missing or null one
  // becomes, for an upstream error, "quilvane_upstream_error".
  if (const auto* code = object.if_contains("code"); !code || code->is_null()) {
    object["code"] = proxy_error_code(error);
  }
  if (!object.contains("param")) object["param"] = nullptr;
  // Set after the upstream's members were taken over, so that members of the same names in its
  // error can't stand in for the proxy's values.
  object["provider"] = provider;
  object["model"] = request_model;
  object["endpoint"] = endpoint;
  // The upstream's own number, even where the reply had to be sent as 500.
  if (upstream) object["upstream_status"] = error.status;
  // Codex backs off by the provider's own advice (`retry-after`), whichever path answered: without it the
  // real Codex retries at once into the same limit and gives up. No other header of the provider's
  // describes this reply, which is the proxy's own.
  ProxyResponse reply = ProxyResponse::json(status, wrap_error(std::move(object)));
  if (!upstream) return reply;
  for (const auto& header : error.upstream_headers) {
    if (ascii_lower(header.name) == "retry-after") reply.headers.push_back(header);
  }
  return reply;
}

}  // namespace quilvane::proxy
