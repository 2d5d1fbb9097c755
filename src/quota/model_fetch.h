// A provider's model list, fetched from the candidate URLs that its base URL suggests.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/record.h"
#include "net/http.h"

namespace quilvane::quota {

struct FetchedModel {
  std::string id;
  std::optional<std::string> owned_by;

  bool operator==(const FetchedModel&) const = default;
  using Self = FetchedModel;
  static constexpr auto fields =
      record("FetchedModel", required("id", &Self::id), optional("ownedBy", &Self::owned_by));
};

/// What the model-list form sends.
struct ModelFetchRequest {
  std::string base_url;
  std::string api_key;
  bool is_full_url = false;
  std::optional<std::string> models_url;
  std::optional<std::string> custom_user_agent;
  std::optional<std::string> api_format;
  std::optional<std::map<std::string, std::string>> request_headers;
};

inline constexpr std::size_t kMaxModelFetchHeaders = 64;

/// The URLs to try, in order, without repeats.
Result<std::vector<std::string>, std::string> build_models_url_candidates(
    std::string_view base_url, bool is_full_url, std::optional<std::string_view> models_url);
/// The key's header (by API format), the user agent, then the user's headers, which replace any of the same
/// name.
Result<net::HttpHeaders, std::string> build_model_fetch_headers(
    std::string_view api_key, std::optional<std::string_view> api_format,
    std::optional<std::string_view> user_agent,
    const std::optional<std::map<std::string, std::string>>& headers);
/// The secrets replaced by "[REDACTED]", then at most 512 characters and "…".
std::string sanitize_model_fetch_error_body(std::string_view body, std::span<const std::string> secrets);

/// Tries the candidates in turn, going on only past a 404 or 405; the models sorted by id.
Task<Result<std::vector<FetchedModel>>> fetch_models_for_config(ModelFetchRequest request);

/// The models of a ChatGPT account's Codex backend, from any of the shapes it answers in: sorted by id,
/// without repeats, the owner "Codex" when none is named.
std::vector<FetchedModel> parse_codex_backend_models(const Json& answer);
/// The request for that list, to send with the account's token.
net::HttpRequest codex_backend_models_request(std::string_view access_token, std::string_view account_id);

/// Header syntax of HTTP: a token for a name; no line break or NUL in a value.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_value(std::string_view value);

}  // namespace quilvane::quota
