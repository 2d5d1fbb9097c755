#include "quota/grok_billing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "base/time.h"
#include "base/url.h"
#include "model/vendor_hosts.h"
#include "net/global_client.h"
#include "platform/environment.h"
#include "quota/quota_http.h"
#include "tools/grok/credentials.h"

namespace quilvane::quota {

namespace {

constexpr std::string_view kHint = "Please re-login with `grok login`.";
constexpr std::string_view kNoPayload = "Grok billing response contained no protobuf payload";
constexpr std::string_view kNoPercent = "Could not locate usage percent in Grok billing response";

std::optional<std::uint64_t> read_varint(std::string_view bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (at >= bytes.size()) return std::nullopt;
    const auto byte = static_cast<unsigned char>(bytes[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

/// A decimal integer, printable ASCII only, with one optional sign.
std::optional<std::int64_t> grpc_status_number(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  std::string_view trimmed = trim(text);
  if (trimmed.starts_with('+') && trimmed.size() > 1 && trimmed[1] != '-') trimmed.remove_prefix(1);
  return parse_number<std::int64_t>(trimmed);
}

bool printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
}

std::int64_t round_half_away(double value) { return static_cast<std::int64_t>(std::llround(value)); }

}  // namespace

std::string percent_decode_text(std::string_view text) {
  std::string bytes;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex(text[i + 1]);
      const int low = hex(text[i + 2]);
      if (high >= 0 && low >= 0) {
        bytes.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
      if (text[i + 1] == '+' && low >= 0) {
        bytes.push_back(static_cast<char>(low));
        i += 2;
        continue;
      }
    }
    bytes.push_back(text[i]);
  }
  return to_valid_utf8(bytes);
}

std::map<std::string, std::string> parse_grpc_web_trailers(std::string_view body) {
  std::map<std::string, std::string> trailers;
  std::size_t at = 0;
  while (body.size() - at >= 5) {
    const auto flags = static_cast<unsigned char>(body[at]);
    const std::uint32_t length =
        (static_cast<std::uint32_t>(static_cast<unsigned char>(body[at + 1])) << 24) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(body[at + 2])) << 16) |
        (static_cast<std::uint32_t>(static_cast<unsigned char>(body[at + 3])) << 8) |
        static_cast<std::uint32_t>(static_cast<unsigned char>(body[at + 4]));
    if (at + 5 + static_cast<std::size_t>(length) > body.size()) break;
    const std::string_view payload = body.substr(at + 5, length);
    at += 5 + length;
    if ((flags & 0x80) == 0 || !is_valid_utf8(payload)) continue;
    for (std::string_view line : split(payload, "\n")) {
      if (line.ends_with('\r')) line.remove_suffix(1);
      const auto pair = split_once(line, ":");
      if (line.empty() || !pair) continue;
      trailers[ascii_lower(trim(pair->first))] = percent_decode_text(trim(pair->second));
    }
  }
  return trailers;
}

std::uint64_t walk_protobuf_fields(std::string_view message, int depth,
                                   const std::vector<std::uint64_t>& parent, std::uint64_t order,
                                   ProtobufSink& sink) {
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t start = i;
    std::size_t at = i;
    const auto tag = read_varint(message, at);
    if (!tag || *tag == 0) {
      i = start + 1;
      continue;
    }
    std::vector<std::uint64_t> path = parent;
    path.push_back(*tag >> 3);
    switch (*tag & 7) {
      case 0: {
        const auto value = read_varint(message, at);
        if (!value) {
          i = start + 1;
          continue;
        }
        sink.varints.push_back({std::move(path), *value});
        i = at;
        break;
      }
      case 1:
        if (message.size() - at < 8) return order;
        i = at + 8;
        break;
      case 2: {
        const auto length = read_varint(message, at);
        if (!length || *length > message.size() - at) {
          i = start + 1;
          continue;
        }
        if (depth <= 3)
          order = walk_protobuf_fields(message.substr(at, *length), depth + 1, path, order, sink);
        i = at + *length;
        break;
      }
      case 5: {
        if (message.size() - at < 4) return order;
        std::uint32_t bits = 0;
        for (int b = 3; b >= 0; --b) bits = (bits << 8) | static_cast<unsigned char>(message[at + b]);
        float value;
        std::memcpy(&value, &bits, sizeof value);
        sink.floats.push_back({std::move(path), value, order++});
        i = at + 4;
        break;
      }
      default: i = start + 1; break;
    }
  }
  return order;
}

Result<GrokBillingUsage, std::string> extract_grok_billing_usage(std::string_view body, std::int64_t now) {
  if (body.empty()) return fail(std::string(kNoPayload));
  // Framed when the frames end exactly at the end and one of them carries data.
  std::vector<std::string_view> frames;
  bool framed = true;
  bool any_data = false;
  for (std::size_t at = 0; at < body.size();) {
    if (body.size() - at < 5) {
      framed = false;
      break;
    }
    const auto flags = static_cast<unsigned char>(body[at]);
    const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(body[at + 1])) << 24) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(body[at + 2])) << 16) |
                               (static_cast<std::size_t>(static_cast<unsigned char>(body[at + 3])) << 8) |
                               static_cast<std::size_t>(static_cast<unsigned char>(body[at + 4]));
    if (at + 5 + length > body.size()) {
      framed = false;
      break;
    }
    if ((flags & 0x80) == 0) {
      any_data = true;
      frames.push_back(body.substr(at + 5, length));
    }
    at += 5 + length;
  }
  if (!framed || !any_data) {
    const auto first = static_cast<unsigned char>(body[0]);
    const unsigned wire = first & 7;
    if (first <= 7 || !(wire == 0 || wire == 1 || wire == 2 || wire == 5))
      return fail(std::string(kNoPayload));
    frames = {body};
  }
  ProtobufSink sink;
  for (const auto message : frames) walk_protobuf_fields(message, 0, {}, 0, sink);

  const FloatField* best = nullptr;
  for (const FloatField& field : sink.floats) {
    if (field.path.empty() || field.path.back() != 1) continue;
    if (!std::isfinite(field.value) || field.value < 0 || field.value > 100) continue;
    if (!best || field.path.size() > best->path.size() ||
        (field.path.size() == best->path.size() && field.order >= best->order)) {
      best = &field;
    }
  }
  std::vector<const VarintField*> candidates;
  for (const VarintField& field : sink.varints) {
    if (field.value >= 1'700'000'000 && field.value <= 2'100'000'000 &&
        static_cast<std::int64_t>(field.value) > now)
      candidates.push_back(&field);
  }
  std::optional<std::int64_t> reset;
  const std::vector<std::uint64_t> preferred{1, 5, 1};
  for (const auto* field : candidates) {
    if (field->path == preferred && (!reset || static_cast<std::int64_t>(field->value) < *reset))
      reset = static_cast<std::int64_t>(field->value);
  }
  if (!reset) {
    for (const auto* field : candidates) {
      if (!reset || static_cast<std::int64_t>(field->value) < *reset)
        reset = static_cast<std::int64_t>(field->value);
    }
  }
  if (best) return GrokBillingUsage{static_cast<double>(best->value) + 0.0, reset};
  if (sink.floats.empty() && reset) {
    for (const VarintField& field : sink.varints) {
      const bool under_six = field.path.size() >= 2 && field.path[0] == 1 && field.path[1] == 6;
      const bool status =
          field.path == std::vector<std::uint64_t>{1, 8, 1} && (field.value == 1 || field.value == 2);
      if (under_six || status) return GrokBillingUsage{0, reset};
    }
  }
  return fail(std::string(kNoPercent));
}

QuotaAnswer classify_grok_rpc_failure(std::int64_t code, std::string_view message, std::string_view tool,
                                      std::string_view auth_hint) {
  const std::string lower = to_lower(message);
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  enum class Kind { Transient, Rejected, Generic, Team } kind = Kind::Generic;
  switch (code) {
    case 1:
      kind = has("timeout") || has("deadline") || has("expired") ? Kind::Transient : Kind::Generic;
      break;
    case 4:
    case 14: kind = Kind::Transient; break;
    case 7:
      if (has("bad-credentials") || has("unauthenticated") ||
          (has("oauth2") && has("could not be validated")) ||
          (has("access token") && (has("invalid") || has("expired") || has("could not be validated")))) {
        kind = Kind::Rejected;
      }
      break;
    case 9: {
      const std::string_view bare = trim(lower);
      if (bare == "no personal team" || bare == "no personal team.") kind = Kind::Team;
      break;
    }
    case 16: kind = Kind::Rejected; break;
    default: break;
  }
  switch (kind) {
    case Kind::Transient:
      return fail_told(Told::UpstreamTimeout, {}, "Transient gRPC failure (grpc-status {}): {}", code,
                       message);
    case Kind::Rejected:
      return make_quota_credential_result(
          tool, CredentialStatus::Expired,
          fmt::format("Grok credentials were rejected (grpc-status {}). {}", code, auth_hint),
          failure_told(Told::QuotaCredentialsRefused));
    case Kind::Team:
      return make_quota_credential_result(tool, CredentialStatus::Valid,
                                          "Grok team usage is not available from the billing API yet",
                                          failure_told(Told::QuotaTeamUnavailable));
    case Kind::Generic: break;
  }
  return make_quota_credential_result(
      tool, CredentialStatus::Valid,
      fmt::format("Grok billing RPC failed (grpc-status {}): {}", code, message),
      failure_told(Told::QuotaVendorError));
}

Result<std::string, std::string> checked_billing_origin(std::string_view origin) {
  const auto url = Url::parse(origin);
  if (!url) return fail(fmt::format("The Grok Build billing host is not a URL: {}", url.error()));
  const bool loopback_in_test = test_home_dir() && net::is_loopback_host(url->bare_host());
  if (url->scheme != "https" && !loopback_in_test) return fail("The Grok Build billing host must use https");
  return url->scheme + "://" + url->authority();
}

Task<QuotaAnswer> query_grok_build_credits(std::string billing_origin, std::string access_token,
                                           std::string tool, std::string auth_hint) {
  const auto origin = checked_billing_origin(billing_origin);
  if (!origin) {
    co_return make_quota_credential_result(tool, CredentialStatus::Valid, origin.error(),
                                           failure_told(Told::BillingHostInvalid, {billing_origin}));
  }
  net::HttpRequest request{.method = "POST",
                           .url = *origin + "/grok_api_v2.GrokBuildBilling/GetGrokCreditsConfig",
                           .headers = {bearer(access_token),
                                       {"Origin", *origin},
                                       {"Referer", *origin + "/?_s=usage"},
                                       {"Accept", "*/*"},
                                       {"Content-Type", "application/grpc-web+proto"},
                                       {"x-grpc-web", "1"},
                                       {"x-user-agent", "connect-es/2.1.1"},
                                       {"User-Agent", "quilvane"}},
                           .body = std::string(5, '\0')};
  const std::string url = request.url;
  auto answer = co_await fetch(std::move(request));
  if (!answer) co_return quota_unreachable(url, fmt::format("Network error: {}", answer.error().text));
  const std::string status = status_display(answer->status);
  if (answer->status == 401 || answer->status == 403) {
    co_return make_quota_credential_result(
        tool, CredentialStatus::Expired,
        fmt::format("Authentication failed (HTTP {}). {}", status, auth_hint),
        http_status_told(answer->status));
  }
  if (answer->status == 408)
    co_return fail_told(Told::UpstreamTimeout, {}, "Transient HTTP failure (HTTP {})", status);
  std::optional<std::int64_t> grpc_status;
  std::string grpc_message;
  if (const auto value = net::find_header(answer->headers, "grpc-status"))
    grpc_status = grpc_status_number(*value);
  if (const auto value = net::find_header(answer->headers, "grpc-message"); value && printable(*value))
    grpc_message = percent_decode_text(*value);
  if (!answer->ok()) {
    co_return make_quota_credential_result(
        tool, CredentialStatus::Valid,
        fmt::format("API error (HTTP {}): {}", status, take_chars(answer->body_or_empty(), 400)),
        http_status_told(answer->status));
  }
  if (grpc_status && *grpc_status != 0)
    co_return classify_grok_rpc_failure(*grpc_status, grpc_message, tool, auth_hint);
  if (!answer->body)
    co_return quota_unreadable(url,
                               fmt::format("Failed to read API response: {}", answer->body.error().text));
  const auto trailers = parse_grpc_web_trailers(*answer->body);
  if (const auto found = trailers.find("grpc-status"); found != trailers.end()) {
    if (const auto code = grpc_status_number(found->second); code && *code != 0) {
      const auto message = trailers.find("grpc-message");
      co_return classify_grok_rpc_failure(*code, message == trailers.end() ? "" : message->second, tool,
                                          auth_hint);
    }
  }
  const std::int64_t now = now_unix_seconds();
  const auto usage = extract_grok_billing_usage(*answer->body, now);
  if (!usage) {
    co_return make_quota_credential_result(tool, CredentialStatus::Valid,
                                           fmt::format("Failed to parse API response: {}", usage.error()),
                                           failure_told(Told::QuotaAnswerUnexpected));
  }
  std::string name = "credits";
  if (usage->reset_at) {
    const std::int64_t days = round_half_away(static_cast<double>(*usage->reset_at - now) / 86400.0);
    if (days >= 4 && days <= 12) name = "weekly_limit";
    if (days >= 20 && days <= 45) name = "monthly";
  }
  std::vector<QuotaTier> tiers{
      {.name = name,
       .utilization = std::clamp(usage->percent, 0.0, 100.0),
       .resets_at = usage->reset_at ? unix_seconds_to_rfc3339(*usage->reset_at) : std::nullopt}};
  co_return make_quota_success(tool, std::move(tiers));
}

Task<QuotaAnswer> query_grokbuild_subscription_quota(std::string billing_origin) {
  const std::string tool = "grokbuild";
  const std::string auth_origin = vendor_hosts::quota_hosts().xai_auth_origin;
  const auto credentials =
      co_await run_blocking([&] { return tools::grok::read_grok_build_credentials(auth_origin); });
  const std::string expiry =
      fmt::format("{} {}", credentials.message.value_or("Grok OAuth token has expired."), kHint);
  switch (credentials.status) {
    case CredentialStatus::NotFound: co_return make_quota_error(tool);
    case CredentialStatus::ParseError:
      co_return make_quota_credential_result(tool, CredentialStatus::ParseError,
                                             credentials.message.value_or("Failed to parse Grok credentials"),
                                             failure_told(Told::QuotaSignInUnreadable));
    case CredentialStatus::Valid: break;
    case CredentialStatus::Expired: break;
  }
  if (billing_origin.empty()) {
    co_return make_quota_credential_result(
        tool, credentials.status,
        "The Grok Build billing host is not set: its service is undocumented, so it is a setting of its own",
        failure_told(Told::QuotaBillingHostUnset));
  }
  auto answer =
      co_await query_grok_build_credits(billing_origin, *credentials.access_token, tool, std::string(kHint));
  if (credentials.status == CredentialStatus::Valid || !answer || answer->success) co_return answer;
  co_return make_quota_credential_result(tool, CredentialStatus::Expired, expiry,
                                         failure_told(Told::QuotaSignInExpired));
}

}  // namespace quilvane::quota
