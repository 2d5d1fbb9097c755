/*
 * Reduces an address to what a log line may show. Text goes through parse_address, and what parses
 * to a host is rebuilt from its origin and path alone; other text is cut by hand for
 * redact_url_for_log and replaced by a marker for format_url_target_for_log. Known secrets are
 * blanked last, on the rebuilt text, so they are also found inside the path.
 */
#include "base/redact.h"

#include "base/text.h"
#include "base/url.h"

namespace quilvane {
namespace {

constexpr std::size_t kShortestSecretInUrl = 8;

struct Address {
  std::string origin;
  std::string path;
};

Address address_of(const Url& url, bool scheme_relative) {
  return Address{(scheme_relative ? "//" : url.scheme + "://") + url.authority(), url.path};
}

std::optional<Address> parse_address(std::string_view text) {
  const bool scheme_relative = text.starts_with("//");
  // The "https:" is lent only so that "//host/path" parses; address_of drops it again and the
  // origin starts with "//".
  const auto url = Url::parse(scheme_relative ? fmt::format("https:{}", text) : std::string(text));
  if (!url || url->host.empty()) return std::nullopt;
  return address_of(*url, scheme_relative);
}

std::string strip_credentials_from_raw_text(std::string_view text) {
  text = text.substr(0, text.find_first_of("?#"));
  const std::size_t slash = text.find('/');
  const bool has_lead = slash != std::string_view::npos && text.substr(slash).starts_with("//") &&
                        (slash == 0 || text[slash - 1] == ':');
  const std::string_view lead = text.substr(0, has_lead ? slash + 2 : 0);
  text.remove_prefix(lead.size());
  text.remove_prefix(text.substr(0, text.find('/')).rfind('@') + 1);
  return std::string(lead).append(text);
}

}  // namespace

std::string format_url_target_for_log(std::string_view target) {
  const std::optional<Address> address = parse_address(target);
  return address ? address->origin : "[invalid target]";
}

std::string redact_url_for_log(std::string_view address, std::span<const std::string> secrets) {
  const std::optional<Address> parsed = parse_address(address);
  const std::string bare = parsed ? parsed->origin + parsed->path : strip_credentials_from_raw_text(address);
  return redact_values_in_text(bare, secrets, kShortestSecretInUrl);
}

std::string format_url_target_for_log(const Url& target) {
  return target.host.empty() ? "[invalid target]" : address_of(target, false).origin;
}

std::string redact_url_for_log(const Url& address, std::span<const std::string> secrets) {
  if (address.host.empty()) return redact_url_for_log(address.to_string(), secrets);
  const Address parts = address_of(address, false);
  return redact_values_in_text(parts.origin + parts.path, secrets, kShortestSecretInUrl);
}

std::string redact_values_in_text(std::string_view text, std::span<const std::string> secrets,
                                  std::size_t min_chars) {
  std::string redacted(text);
  for (const std::string& secret : secrets) {
    // The length is counted in characters, not bytes.
    if (count_chars(secret) >= min_chars) redacted = replace_all(redacted, secret, "[REDACTED]");
  }
  return redacted;
}

}  // namespace quilvane
