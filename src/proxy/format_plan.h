// What one attempt speaks: the client's format, the provider's, what the endpoint the client called is
// for, whose service the provider is, and the row of the conversion table that carries the request and
// its answer between the two formats. Made once for each attempt, from the route and the provider; the
// attempt and the reply read it, and neither works any of it out again.
#pragma once

#include <cstdint>
#include <string_view>

#include "convert/format_conversions.h"
#include "model/api_format.h"
#include "model/provider.h"

namespace quilvane::proxy {

/// Whose service the provider is, where that changes how it is reached or how it answers.
enum class Vendor : std::uint8_t {
  Generic,
  /// By its kind, or by a base URL on the Copilot API host.
  GithubCopilot,
  /// Signed in with a ChatGPT account.
  ChatGptAccount,
  /// Signed in with an xAI account.
  XaiAccount,
  /// xAI's Responses API reached with a key.
  XaiApi,
};

/// What the endpoint the client called is for.
enum class EndpointKind : std::uint8_t {
  /// A turn of the conversation: its answer is one of the upstream format's answers, or fails.
  Turn,
  /// Anything else (token counts, compaction, models, images, search): relayed as it comes.
  Other,
};

struct FormatPlan {
  ApiFormat client = ApiFormat::Anthropic;
  ApiFormat upstream = ApiFormat::Anthropic;
  EndpointKind endpoint = EndpointKind::Other;
  Vendor vendor = Vendor::Generic;
  /// The row of the pair; null while the request goes in its own format.
  const FormatConversion* conversion = nullptr;

  bool converts() const { return conversion != nullptr; }
  bool is(ApiFormat from, ApiFormat to) const { return client == from && upstream == to; }
  /// The provider's own answers carry a Responses client's namespaced tool names flat (xAI).
  bool flattens_namespaces() const {
    return !conversion && client == ApiFormat::OpenAiResponses &&
           (vendor == Vendor::XaiAccount || vendor == Vendor::XaiApi);
  }
};

/// The plan of a request of a client of `client` format, on `path` (its query may follow), to
/// `provider` at `base_url`. A Copilot provider's format follows the model the request names: the
/// attempt gives it by `with_upstream` once it knows.
FormatPlan plan_formats(ApiFormat client, const Provider& provider, std::string_view path,
                        std::string_view base_url);
/// The plan with another upstream format, and the row of the new pair.
FormatPlan with_upstream(FormatPlan plan, ApiFormat upstream);

}  // namespace quilvane::proxy
