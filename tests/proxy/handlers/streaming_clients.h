// How a streaming client of each format asks the proxy: the tool it is, its path, its body and its headers,
// as the tables of streams over every format send them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/api_format.h"
#include "model/app_type.h"

namespace quilvane::proxy::test {

struct Client {
  AppType app;
  std::string path;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

/// The client of `format` asking for a stream of the answer to "hello".
inline Client client_of(ApiFormat format) {
  switch (format) {
    case ApiFormat::Anthropic:
      return {
          AppType::Claude,
          "/v1/messages",
          R"({"model":"m","max_tokens":100,"stream":true,"messages":[{"role":"user","content":"hello"}]})",
          {{"x-api-key", "PROXY_MANAGED"}, {"anthropic-version", "2023-06-01"}}};
    case ApiFormat::OpenAiResponses:
      return {AppType::Codex,
              "/v1/responses",
              R"({"model":"m","stream":true,"input":"hello"})",
              {{"Authorization", "Bearer PROXY_MANAGED"}}};
    case ApiFormat::OpenAiChat:
      return {AppType::Codex,
              "/v1/chat/completions",
              R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hello"}]})",
              {{"Authorization", "Bearer PROXY_MANAGED"}}};
    case ApiFormat::GeminiNative:
      return {AppType::Gemini,
              "/v1beta/models/m:streamGenerateContent?alt=sse",
              R"({"contents":[{"role":"user","parts":[{"text":"hello"}]}]})",
              {{"x-goog-api-key", "PROXY_MANAGED"}}};
  }
  return {};
}

}  // namespace quilvane::proxy::test
