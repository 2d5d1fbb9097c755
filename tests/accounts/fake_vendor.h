// One fake server for all three account vendors, on 127.0.0.1 over TLS with the test authority, and the
// vendor table pointed at it.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "model/vendor_hosts.h"
#include "net/servers.h"
#include "net/trust_roots.h"

namespace quilvane::test {

/// An unsigned token with these claims, as the vendors' answers carry them.
inline std::string make_jwt(const Json& claims) {
  return base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + base64url_encode(write_json(claims)) +
         ".sig";
}

/// The form fields of a request body.
inline std::map<std::string, std::string> form_fields(std::string_view body) {
  std::map<std::string, std::string> fields;
  for (const auto piece : split(body, "&")) {
    const auto pair = split_once(piece, "=");
    if (pair) fields[percent_decode(pair->first)] = percent_decode(pair->second);
  }
  return fields;
}

class FakeVendor {
 public:
  FakeVendor() : server_([this](Exchange& exchange) { serve(exchange); }, TestServer::Tls::Trusted) {
    net::set_trust_roots_file(TestCertificates::get().authority);
    auto vendors = vendor_hosts::OAuthVendors{};
    const std::string host = fmt::format("127.0.0.1:{}", server_.port());
    vendors.github_domain = host;
    vendors.github_api_base_url = "https://" + host;
    vendors.copilot_api_base_url = "https://" + host;
    vendors.openai_auth_host = host;
    vendors.xai_auth_host = host;
    vendor_hosts::set_oauth_vendors(vendors);
  }
  ~FakeVendor() {
    vendor_hosts::set_oauth_vendors({});
    net::set_trust_roots_file(std::nullopt);
  }

  std::string host() const { return fmt::format("127.0.0.1:{}", server_.port()); }
  std::string origin() const { return "https://" + host(); }

  // What the tests steer.
  std::atomic<int> pending_polls = 1;  ///< Polls answered "not yet" before the approval.
  std::atomic<int> refreshes = 0;      ///< Token exchanges and refreshes served after sign-in.
  std::atomic<bool> reject_refresh = false;
  std::atomic<int> slow_downs = 0;     ///< xAI polls answered "slow_down" first.
  std::string rejected_refresh_token;  ///< Refused by the ChatGPT token endpoint, as a spent one is.
  std::chrono::milliseconds refresh_delay{200};
  std::string chatgpt_subject = "user-1";
  std::string xai_subject = "xai-user-1";
  std::uint64_t expires_in = 3600;

  int requests_to(std::string_view path) const {
    int count = 0;
    for (const auto& exchange : server_.requests()) count += exchange.target.starts_with(path) ? 1 : 0;
    return count;
  }

 private:
  void reply(Exchange& exchange, unsigned status, const Json& body) {
    exchange.write(http_reply(status, write_json(body), "Content-Type: application/json\r\n"));
  }

  /// Each refresh answers with a new access token and rotates the refresh token.
  Json rotated_tokens(std::string_view prefix, const Json& claims) {
    std::this_thread::sleep_for(refresh_delay);
    const int n = ++refreshes;
    return JsonObject{{"access_token", fmt::format("{}-access-{}", prefix, n)},
                      {"refresh_token", fmt::format("{}-refresh-{}", prefix, n)},
                      {"id_token", make_jwt(claims)},
                      {"expires_in", expires_in}};
  }

  Json chatgpt_claims() const {
    return JsonObject{{"sub", chatgpt_subject},
                      {"email", "dev@example.com"},
                      {"https://api.openai.com/auth", JsonObject{{"chatgpt_account_id", "ws-1"}}}};
  }

  void serve(Exchange& exchange) {
    const std::string_view path = exchange.target;
    const auto form = form_fields(exchange.body);
    const auto grant = form.contains("grant_type") ? form.at("grant_type") : "";
    // GitHub.
    if (path == "/login/device/code") {
      return reply(exchange, 200,
                   JsonObject{{"device_code", "gh-device"},
                              {"user_code", "GH-CODE"},
                              {"verification_uri", origin() + "/device"},
                              {"expires_in", 900},
                              {"interval", 5}});
    }
    if (path == "/login/oauth/access_token") {
      if (pending_polls-- > 0) return reply(exchange, 400, JsonObject{{"error", "authorization_pending"}});
      return reply(exchange, 200, JsonObject{{"access_token", "gho_secret_github_token"}});
    }
    if (path == "/user") return reply(exchange, 200, JsonObject{{"login", "octocat"}, {"id", 42}});
    if (path == "/copilot_internal/v2/token") {
      std::this_thread::sleep_for(refresh_delay);
      const int n = ++refreshes;
      return reply(exchange, 200,
                   JsonObject{{"token", fmt::format("copilot-secret-{}", n)},
                              {"expires_at", now_unix_seconds() + static_cast<std::int64_t>(expires_in)}});
    }
    if (path == "/copilot_internal/user") {
      const Json quota = JsonObject{
          {"entitlement", 300}, {"remaining", 120}, {"percent_remaining", 40}, {"unlimited", false}};
      return reply(
          exchange, 200,
          JsonObject{{"copilot_plan", "individual"},
                     {"quota_reset_date", "2027-01-01"},
                     {"quota_snapshots",
                      JsonObject{{"chat", quota}, {"completions", quota}, {"premium_interactions", quota}}},
                     {"endpoints", JsonObject{{"api", origin() + "/copilot-api"}}}});
    }
    if (path == "/copilot-api/models") {
      const auto model = [](std::string_view id, bool pickable) {
        return JsonObject{
            {"id", id}, {"name", id}, {"vendor", "V-" + std::string(id)}, {"model_picker_enabled", pickable}};
      };
      return reply(exchange, 200,
                   JsonObject{{"data", JsonArray{model("b", true), model("a", false), model("c", true)}}});
    }
    // OpenAI.
    if (path == "/api/accounts/deviceauth/usercode") {
      return reply(exchange, 200,
                   JsonObject{{"device_auth_id", fmt::format("cx-device-{}", ++codex_starts_)},
                              {"user_code", "CX-CODE"}});
    }
    if (path == "/api/accounts/deviceauth/token") {
      if (pending_polls-- > 0) return reply(exchange, 403, JsonObject{});
      return reply(exchange, 200,
                   JsonObject{{"authorization_code", "cx-auth-code"}, {"code_verifier", "cx-verifier"}});
    }
    if (path == "/oauth/token" && grant == "authorization_code") {
      return reply(exchange, 200,
                   JsonObject{{"access_token", "cx-first-access"},
                              {"refresh_token", "cx-first-refresh"},
                              {"id_token", make_jwt(chatgpt_claims())},
                              {"expires_in", expires_in}});
    }
    if (path == "/oauth/token" && grant == "refresh_token") {
      if (reject_refresh || form.at("refresh_token") == rejected_refresh_token) {
        return reply(exchange, 400, JsonObject{{"error", JsonObject{{"code", "REFRESH_TOKEN_REUSED"}}}});
      }
      return reply(exchange, 200, rotated_tokens("cx", chatgpt_claims()));
    }
    // xAI.
    if (path == "/.well-known/openid-configuration") {
      return reply(exchange, 200,
                   JsonObject{{"issuer", origin() + "/"},
                              {"token_endpoint", origin() + "/xai/token"},
                              {"device_authorization_endpoint", origin() + "/xai/device"}});
    }
    if (path == "/xai/device") {
      return reply(exchange, 200,
                   JsonObject{{"device_code", "xai-device"},
                              {"user_code", "XAI-CODE"},
                              {"verification_uri", origin() + "/activate"},
                              {"verification_uri_complete", origin() + "/activate?code=XAI-CODE"},
                              {"interval", 120},
                              {"expires_in", 200000}});
    }
    const Json xai_claims = JsonObject{{"sub", xai_subject}, {"email", "grok@example.com"}};
    if (path == "/xai/token" && grant == "urn:ietf:params:oauth:grant-type:device_code") {
      if (slow_downs-- > 0) return reply(exchange, 400, JsonObject{{"error", "slow_down"}});
      if (pending_polls-- > 0) return reply(exchange, 400, JsonObject{{"error", "authorization_pending"}});
      return reply(exchange, 200,
                   JsonObject{{"access_token", make_jwt(xai_claims)},
                              {"refresh_token", "xai-first-refresh"},
                              {"id_token", make_jwt(xai_claims)},
                              {"expires_in", expires_in}});
    }
    if (path == "/xai/token" && grant == "refresh_token") {
      if (reject_refresh) return reply(exchange, 400, JsonObject{{"error", "invalid_grant"}});
      return reply(exchange, 200, rotated_tokens("xai", xai_claims));
    }
    reply(exchange, 404, JsonObject{{"error", "not_found"}});
  }

  std::atomic<int> codex_starts_ = 0;
  TestServer server_;
};

}  // namespace quilvane::test
