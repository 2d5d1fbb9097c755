#include "quota/model_fetch.h"

#include <algorithm>
#include <tuple>

#include <fmt/ranges.h>

#include "base/json_repeats.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/told_kinds.h"
#include "model/provider_checks.h"
#include "model/vendor_hosts.h"
#include "quota/quota_http.h"
#include "quota/quota_record.h"

namespace quilvane::quota {

namespace {

constexpr std::array<std::string_view, 9> kVendorSuffixes = {
    "/api/claudecode", "/api/anthropic", "/apps/anthropic", "/api/coding", "/claudecode",
    "/anthropic",      "/step_plan",     "/coding",         "/claude"};

bool is_version_segment(std::string_view segment) {
  return segment.size() > 1 && segment[0] == 'v' &&
         std::all_of(segment.begin() + 1, segment.end(), [](char c) { return is_ascii_digit(c); });
}

void add_unique(std::vector<std::string>& list, std::string url) {
  if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(std::move(url));
}

/// By id in byte order; equal ids keep their order.
void sort_by_id(std::vector<FetchedModel>& models) {
  std::vector<std::size_t> order(models.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return std::tie(models[a].id, a) < std::tie(models[b].id, b);
  });
  std::vector<FetchedModel> sorted;
  sorted.reserve(models.size());
  for (const std::size_t i : order) sorted.push_back(std::move(models[i]));
  models = std::move(sorted);
}

void put_header(net::HttpHeaders& headers, std::string name, std::string value) {
  for (auto& header : headers) {
    if (equals_ignore_case(header.name, name)) {
      header = {std::move(name), std::move(value)};
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

/// The models of a 2xx answer: `data` may be missing or null; each entry needs an `id`.
Result<std::vector<FetchedModel>, std::string> read_models_response(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return fail(std::move(parsed.error()));
  // A key given twice leaves the answer open to two readings; the value keeps only the last.
  if (const auto repeated = first_repeated_key(body); !repeated.empty())
    return fail(fmt::format("duplicate field `{}`", fmt::join(repeated, ".")));
  const JsonView root(*parsed);
  if (!root.is_object()) return fail("expected an object");
  const JsonView data = root["data"];
  std::vector<FetchedModel> models;
  if (!data.has_value()) return models;
  if (!data.is_array()) return fail("data: expected an array");
  std::size_t index = 0;
  for (const Json& entry : data.items()) {
    const JsonView item(entry);
    if (!item.is_object()) return fail(fmt::format("data[{}]: expected an object", index));
    const auto id = item["id"].string();
    if (!id) return fail(fmt::format("data[{}]: missing field `id`", index));
    const JsonView owner = item["owned_by"];
    if (owner.has_value() && !owner.is_string())
      return fail(fmt::format("data[{}].owned_by: expected a string", index));
    models.push_back({std::string(*id), owned(owner.string())});
    ++index;
  }
  return models;
}

std::optional<std::string> first_text(JsonView object, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys) {
    const auto text = object[key].string();
    if (text && !trim(*text).empty()) return std::string(trim(*text));
  }
  return std::nullopt;
}

void add_codex_entry(std::vector<FetchedModel>& models, JsonView element, std::string_view fallback) {
  std::optional<std::string> id;
  std::string owner = "Codex";
  if (const auto text = element.string(); text && !trim(*text).empty()) {
    id = std::string(trim(*text));
  } else if (element.is_object()) {
    id = first_text(element, {"slug", "id", "model", "name"});
    owner = first_text(element, {"owned_by", "ownedBy", "provider", "vendor", "category", "owner"})
                .value_or("Codex");
  }
  if (!id && !trim(fallback).empty()) id = std::string(trim(fallback));
  if (id) models.push_back({std::move(*id), std::move(owner)});
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return is_ascii_alphanumeric(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
}

Result<std::vector<std::string>, std::string> build_models_url_candidates(
    std::string_view base_url, bool is_full_url, std::optional<std::string_view> models_url) {
  if (models_url && !trim(*models_url).empty())
    return std::vector<std::string>{std::string(trim(*models_url))};
  const std::string base(trim_end(trim(base_url), "/"));
  if (base.empty()) return fail("Base URL is empty");

  if (is_full_url) {
    if (const auto at = base.find("/v1/"); at != std::string::npos) {
      return std::vector<std::string>{base.substr(0, at) + "/v1/models"};
    }
    const auto last = base.rfind('/');
    const auto scheme = base.find("://");
    if (last != std::string::npos && scheme != std::string::npos && last > scheme + 2) {
      return std::vector<std::string>{base.substr(0, last) + "/v1/models"};
    }
    return fail("Cannot derive models endpoint from full URL");
  }

  std::vector<std::string> candidates;
  const auto last_slash = base.rfind('/');
  const std::string_view segment = last_slash == std::string::npos
                                       ? std::string_view(base)
                                       : std::string_view(base).substr(last_slash + 1);
  if (is_version_segment(segment)) {
    add_unique(candidates, base + "/models");
    if (!base.ends_with("/v1")) add_unique(candidates, base + "/v1/models");
  } else {
    add_unique(candidates, base + "/v1/models");
  }
  for (const auto suffix : kVendorSuffixes) {
    if (!base.ends_with(suffix)) continue;
    const std::string root(trim_end(std::string_view(base).substr(0, base.size() - suffix.size()), "/"));
    if (!root.empty() && root.find("://") != std::string::npos) {
      add_unique(candidates, root + "/v1/models");
      add_unique(candidates, root + "/models");
    }
    break;
  }
  return candidates;
}

Result<net::HttpHeaders, std::string> build_model_fetch_headers(
    std::string_view api_key, std::optional<std::string_view> api_format,
    std::optional<std::string_view> user_agent,
    const std::optional<std::map<std::string, std::string>>& headers) {
  if (api_key.empty() && (!headers || headers->empty()))
    return fail("API Key or request headers are required to fetch models");
  if (headers && headers->size() > kMaxModelFetchHeaders)
    return fail(fmt::format("Too many model-fetch request headers (maximum {})", kMaxModelFetchHeaders));

  net::HttpHeaders built;
  if (!api_key.empty()) {
    if (api_format == "google-generative-ai") {
      built.push_back({"x-goog-api-key", std::string(api_key)});
    } else if (api_format == "anthropic-messages") {
      built.push_back({"x-api-key", std::string(api_key)});
    } else {
      built.push_back({"Authorization", "Bearer " + std::string(api_key)});
    }
    if (!is_valid_header_value(built.back().value))
      return fail("Invalid API Key header value: failed to parse header value");
  }
  if (user_agent) built.push_back({"User-Agent", std::string(*user_agent)});
  if (headers) {
    for (const auto& [raw_name, value] : *headers) {
      const std::string name(trim(raw_name));
      if (name.empty() || name.size() > 256)
        return fail(fmt::format("Invalid model-fetch header name: {}", name));
      if (value.size() > 16384) return fail(fmt::format("Model-fetch header value is too large: {}", name));
      if (!is_valid_header_name(name))
        return fail(fmt::format("Invalid model-fetch header name {}: invalid HTTP header name", name));
      if (!is_valid_header_value(value))
        return fail(
            fmt::format("Invalid model-fetch header value for {}: failed to parse header value", name));
      put_header(built, name, value);
    }
  }
  return built;
}

std::string sanitize_model_fetch_error_body(std::string_view body, std::span<const std::string> secrets) {
  const std::string redacted = redact_values_in_text(body, secrets, 1);
  if (count_chars(redacted) <= 512) return redacted;
  return std::string(take_chars(redacted, 512)) + "\u2026";
}

Task<Result<std::vector<FetchedModel>>> fetch_models_for_config(ModelFetchRequest request) {
  const CustomUserAgent agent = parse_custom_user_agent(request.custom_user_agent);
  const std::optional<std::string_view> user_agent = agent.kind == CustomUserAgent::Kind::Header
                                                         ? std::optional<std::string_view>(agent.value)
                                                         : std::nullopt;
  const auto candidates =
      build_models_url_candidates(request.base_url, request.is_full_url, request.models_url);
  if (!candidates) co_return fail_told(Told::ModelsNotAsked, {}, "{}", candidates.error());
  const auto headers =
      build_model_fetch_headers(request.api_key, request.api_format, user_agent, request.request_headers);
  if (!headers) co_return fail_told(Told::ModelsNotAsked, {}, "{}", headers.error());
  std::vector<std::string> secrets{request.api_key};
  if (request.request_headers) {
    for (const auto& [name, value] : *request.request_headers) secrets.push_back(value);
  }

  // The last candidate that did not have the list, and its answer.
  std::string last_url;
  std::string last_status;
  std::string last_error = "no candidates";
  for (const std::string& url : *candidates) {
    log::debug("[ModelFetch] Trying endpoint: {}", url);
    auto answer = co_await fetch({.method = "GET", .url = url, .headers = *headers});
    if (!answer)
      co_return fail_told(Told::ModelsUnreachable, {url}, "Request failed: {}", answer.error().text);
    if (answer->ok()) {
      if (!answer->body) {
        co_return fail_told(Told::ModelsUnreadable, {url}, "Failed to parse response: {}",
                            answer->body.error().text);
      }
      auto models = read_models_response(*answer->body);
      if (!models)
        co_return fail_told(Told::ModelsUnreadable, {url}, "Failed to parse response: {}", models.error());
      sort_by_id(*models);
      co_return std::move(*models);
    }
    last_url = url;
    last_status = status_display(answer->status);
    last_error = fmt::format("HTTP {}: {}", last_status,
                             sanitize_model_fetch_error_body(answer->body_or_empty(), secrets));
    if (answer->status != 404 && answer->status != 405)
      co_return fail_told(Told::ModelsRefused, {url, last_status}, "{}", last_error);
  }
  co_return fail_told(Told::ModelsRefused, {last_url, last_status}, "All candidates failed: {}", last_error);
}

std::vector<FetchedModel> parse_codex_backend_models(const Json& answer) {
  const JsonView root(answer);
  std::vector<FetchedModel> models;
  JsonView list;
  for (const auto key : {"data", "models", "items"}) {
    if (root[key].is_array()) {
      list = root[key];
      break;
    }
  }
  if (!list.exists() && root.is_array()) list = root;
  for (const Json& element : list.items()) add_codex_entry(models, element, "");
  for (const auto& member : root["models"].members()) add_codex_entry(models, member.value(), member.key());
  sort_by_id(models);
  models.erase(
      std::unique(models.begin(), models.end(), [](const auto& a, const auto& b) { return a.id == b.id; }),
      models.end());
  return models;
}

net::HttpRequest codex_backend_models_request(std::string_view access_token, std::string_view account_id) {
  return {
      .method = "GET",
      .url = vendor_hosts::quota_hosts().chatgpt_backend + "/backend-api/codex/models?client_version=0.153.4",
      .headers = {bearer(access_token),
                  {"originator", "codex_cli_rs"},
                  {"version", "0.153.4"},
                  {"chatgpt-account-id", std::string(account_id)}}};
}

}  // namespace quilvane::quota
