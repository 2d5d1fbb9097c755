/*
 * Reads an import link into a DeepLinkImportRequest, or into an invalid-input error that tells
 * which parameter failed. The link is taken apart from the outside in: scheme, fragment, query,
 * authority and path, and then the decoded query goes to one of four parsers chosen by `resource`.
 * Each of these checks its parameters first and fills the request afterwards, so a refused link
 * yields no half-filled request. The same request can also be built from JSON. Base64 values stay
 * encoded in the request; decoding them is a separate step, which has to undo what query decoding
 * did to plus signs.
 */
#include "model/deeplink_request.h"

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/redact.h"
#include "base/text.h"
#include "base/told_kinds.h"
#include "base/url.h"

namespace quilvane {
namespace {

using Params = std::map<std::string, std::string, std::less<>>;

std::unexpected<AppError> invalid(std::string message) { return fail(AppError::invalid_input(message)); }

// A refused link is told by the parameter it failed on, so that the window can say which one and why.

std::unexpected<AppError> missing(std::string_view parameter, std::string message) {
  return fail(AppError::invalid_input(message).told_as(Told::LinkParameterMissing, {parameter}));
}

/// A value that is none of `taken`, which are listed as the link would have to give them.
std::unexpected<AppError> refused(std::string_view parameter, std::string_view value, std::string_view taken,
                                  std::string message) {
  // The version and path arrive as raw slices of the link, without passing through form_decode, so
  // the value is made valid UTF-8 here.
  return fail(AppError::invalid_input(message).told_as(Told::LinkParameterValue,
                                                       {parameter, to_valid_utf8(value), taken}));
}

bool is_scheme_char(char c) { return is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.'; }

/// What the URL Standard drops before parsing: surrounding C0 controls and spaces, and every tab and newline.
std::string clean_url_text(std::string_view text) {
  // The cast matters where char is signed: a byte such as 0xE4 would compare as negative, count as
  // an edge character, and UTF-8 text would lose its ends.
  auto is_edge = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_edge(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_edge(text.back())) text.remove_suffix(1);
  std::string out;
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

/// application/x-www-form-urlencoded: "+" is a space, escapes are decoded, bad UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text) {
  // The order is essential. Plus signs become spaces before escapes are decoded, so "a+b%2Bc"
  // gives "a b+c"; the other way round the escaped plus would be lost too. The UTF-8 repair comes
  // last because escapes can produce arbitrary bytes.
  return to_valid_utf8(percent_decode(replace_all(text, "+", " ")));
}

// Splits first and decodes afterwards, so an escaped "&" or "=" inside a value cannot cut it. A
// part without "=" becomes a key with an empty value, which counts as present.
Params decode_query(std::string_view query) {
  Params params;
  for (std::string_view part : split(query, "&")) {
    if (part.empty()) continue;
    const auto pair = split_once(part, "=");
    std::string key = form_decode(pair ? pair->first : part);
    // A repeated key overwrites the earlier one: "app=codex&app=claude" leaves "claude".
    params.insert_or_assign(std::move(key), form_decode(pair ? pair->second : std::string_view()));
  }
  return params;
}

// Keeps absent and empty apart: no such key gives nullopt, while "name=" gives an empty string.
// The parsers' checks for missing parameters rest on this difference.
std::optional<std::string> copied(const Params& params, std::string_view key) {
  const auto found = params.find(key);
  if (found == params.end()) return std::nullopt;
  return found->second;
}

// Just the exact words "true" and "false" count. Something like "1" or "TRUE" reads the same as an
// absent flag and does not fail the link.
std::optional<bool> flag(const Params& params, std::string_view key) {
  const auto value = copied(params, key);
  if (value == "true") return true;
  if (value == "false") return false;
  return std::nullopt;
}

// Text that is not a plain number is dropped, not reported. A leading plus gets this far only when
// the link wrote it as %2B; a bare one has become a space, which fails the digit test.
std::optional<std::uint64_t> interval(const Params& params, std::string_view key) {
  auto value = copied(params, key);
  if (!value) return std::nullopt;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The empty test is needed because all_of is true for an empty range, so "" or a lone "+" would
  // otherwise go on as a number.
  if (digits.empty() || !std::ranges::all_of(digits, is_ascii_digit)) return std::nullopt;
  return parse_number<std::uint64_t>(digits);
}

// A blank icon is treated as absent; any other is trimmed and lowercased, so " Star " becomes
// "star".
std::optional<std::string> icon(const Params& params) {
  const auto value = copied(params, "icon");
  if (!value || is_blank(*value)) return std::nullopt;
  return to_lower(trim(*value));
}

// Copies both views into owned strings. The version is a slice of a buffer local to
// parse_deeplink_url, which is gone once the request has been returned.
DeepLinkImportRequest base_request(std::string_view version, std::string_view resource) {
  DeepLinkImportRequest request;
  request.version = std::string(version);
  request.resource = std::string(resource);
  return request;
}

Result<DeepLinkImportRequest> parse_provider_deeplink(const Params& params, std::string_view version,
                                                      std::string_view resource) {
  const auto app = copied(params, "app");
  if (!app) return missing("app", "Missing 'app' parameter");
  if (!is_one_of(*app, {"claude", "codex", "gemini", "grokbuild", "opencode", "openclaw", "hermes"})) {
    return refused("app", *app, "claude, codex, gemini, grokbuild, opencode, openclaw, hermes",
                   fmt::format("Invalid provider app type: '{}'", *app));
  }
  // Presence is what counts here: "name=" passes and gives the request an empty name.
  if (!params.contains("name")) return missing("name", "Missing 'name' parameter");
  // An empty homepage skips the address check, yet is still copied into the request as an empty
  // string.
  if (const auto homepage = copied(params, "homepage"); homepage && !homepage->empty()) {
    TRY(validate_http_url(*homepage, "homepage"));
  }
  if (const auto endpoint = copied(params, "endpoint")) {
    const auto pieces = split(*endpoint, ",");
    for (std::size_t index = 0; index < pieces.size(); ++index) {
      const std::string_view piece = trim(pieces[index]);
      if (!piece.empty()) TRY(validate_http_url(piece, fmt::format("endpoint[{}]", index)));
    }
  }
  DeepLinkImportRequest request = base_request(version, resource);
  request.app = app;
  request.name = copied(params, "name");
  request.homepage = copied(params, "homepage");
  // The list is stored whole, with its spaces and empty pieces, so a reader has to split and trim
  // it again as split_comma_list does.
  request.endpoint = copied(params, "endpoint");
  request.api_key = copied(params, "apiKey");
  request.icon = icon(params);
  request.model = copied(params, "model");
  request.notes = copied(params, "notes");
  request.haiku_model = copied(params, "haikuModel");
  request.sonnet_model = copied(params, "sonnetModel");
  request.opus_model = copied(params, "opusModel");
  // Kept as the link's own text. It is neither decoded nor checked for syntax here, so a malformed
  // config does not fail the parse.
  request.config = copied(params, "config");
  request.config_format = copied(params, "configFormat");
  request.config_url = copied(params, "configUrl");
  request.enabled = flag(params, "enabled");
  request.direct = flag(params, "direct");
  request.usage_enabled = flag(params, "usageEnabled");
  request.usage_script = copied(params, "usageScript");
  request.usage_api_key = copied(params, "usageApiKey");
  request.usage_base_url = copied(params, "usageBaseUrl");
  request.usage_access_token = copied(params, "usageAccessToken");
  request.usage_user_id = copied(params, "usageUserId");
  request.usage_auto_interval = interval(params, "usageAutoInterval");
  return request;
}

Result<DeepLinkImportRequest> parse_mcp_deeplink(const Params& params, std::string_view version,
                                                 std::string_view resource) {
  const auto apps = copied(params, "apps");
  if (!apps) return missing("apps", "Missing 'apps' parameter for MCP");
  // Unlike the endpoint list of a provider, an empty piece is not skipped: "claude,,codex" is
  // refused for its middle piece.
  for (std::string_view piece : split(*apps, ",")) {
    piece = trim(piece);
    if (!is_one_of(piece,
                   {"claude", "codex", "gemini", "grokbuild", "grok", "opencode", "openclaw", "hermes"})) {
      return refused("apps", piece, "claude, codex, gemini, grokbuild, opencode, openclaw, hermes",
                     fmt::format("Invalid app in 'apps': must be 'claude', 'codex', 'gemini', 'grokbuild', "
                                 "'opencode', 'openclaw', or 'hermes', got '{}'",
                                 piece));
    }
  }
  const auto config = copied(params, "config");
  if (!config) return missing("config", "Missing 'config' parameter for MCP");
  DeepLinkImportRequest request = base_request(version, resource);
  // The text is kept as written, including spaces around the commas and the spelling "grok", which
  // is not turned into "grokbuild" here.
  request.apps = apps;
  request.config = config;
  // The format is fixed for this resource; a `configFormat` given in the link is not read.
  request.config_format = "json";
  request.enabled = flag(params, "enabled");
  return request;
}

Result<DeepLinkImportRequest> parse_prompt_deeplink(const Params& params, std::string_view version,
                                                    std::string_view resource) {
  const auto app = copied(params, "app");
  if (!app) return missing("app", "Missing 'app' parameter for prompt");
  // The accepted names stand three times: in this test, in the list told to the window and in the
  // message. A change to one has to be made in all three.
  if (!is_one_of(*app, {"claude", "codex", "gemini", "grokbuild", "opencode", "openclaw", "hermes", "pi"})) {
    return refused(
        "app", *app, "claude, codex, gemini, grokbuild, opencode, openclaw, hermes, pi",
        fmt::format("Invalid app type: must be 'claude', 'codex', 'gemini', 'grokbuild', 'opencode', "
                    "'openclaw', 'hermes', or 'pi', got '{}'",
                    *app));
  }
  if (!params.contains("name")) return missing("name", "Missing 'name' parameter for prompt");
  if (!params.contains("content")) return missing("content", "Missing 'content' parameter for prompt");
  DeepLinkImportRequest request = base_request(version, resource);
  request.app = app;
  request.name = copied(params, "name");
  request.content = copied(params, "content");
  request.description = copied(params, "description");
  request.enabled = flag(params, "enabled");
  return request;
}

Result<DeepLinkImportRequest> parse_skill_deeplink(const Params& params, std::string_view version,
                                                   std::string_view resource) {
  const auto repo = copied(params, "repo");
  if (!repo) return missing("repo", "Missing 'repo' parameter for skill");
  // Exactly one slash gives two pieces. "name" gives one and "a/b/c" gives three, so both are
  // refused, as is a full web address.
  if (split(*repo, "/").size() != 2) {
    return refused("repo", *repo, "owner/name",
                   fmt::format("Invalid repo format: expected 'owner/name', got '{}'", *repo));
  }
  DeepLinkImportRequest request = base_request(version, resource);
  // The app is set here whatever the link says; an `app` parameter on a skill link is not read.
  request.app = "claude";
  request.repo = repo;
  request.directory = copied(params, "directory");
  request.branch = copied(params, "branch");
  return request;
}

/// One strict Base64 decoder: its alphabet's last two characters, and whether padding is required or refused.
std::optional<std::string> strict_base64(std::string_view text, char c62, char c63, bool padded) {
  // Maps a character to its six-bit value, or to -1 when it is outside the chosen alphabet. Spaces
  // and line breaks are outside both alphabets, so they fail the whole text.
  auto value_of = [&](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == c62) return 62;
    if (c == c63) return 63;
    return -1;
  };
  std::size_t pad = 0;
  if (padded) {
    // Padded text comes in whole groups of four and may end in at most two "=". "YQ==" is cut to
    // "YQ"; "Y===" is cut to "Y=" and fails on the remaining sign below.
    if (text.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && !text.empty() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    // One character beyond whole groups carries six bits, too few for a byte.
    return std::nullopt;
  }
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    const int value = value_of(c);
    if (value < 0) return std::nullopt;
    // Bits are shifted in from the right and a byte is taken whenever eight are waiting. For "YQ"
    // the values 24 and 16 give 1552 with 12 bits; shifted right by 4 that is 97, the letter "a",
    // and 4 bits remain. Old high bits may fall off the top, since they have been written out
    // already.
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // The bits left over must be zero, so that each byte string has one spelling per alphabet and
  // padding style. "YQ" leaves 0000 and passes; "YR" leaves 0001 and is refused, though both would
  // give "a".
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) return std::nullopt;
  if (count >= 6) return std::nullopt;
  return out;
}

}  // namespace

Result<DeepLinkImportRequest> read_deeplink_request(const Json& value) {
  if (const JsonArray* values = value.if_array()) {
    // The order must match the order in which the front end lists the values, here the same as the
    // fields of DeepLinkImportRequest. A new field needs a key in its place and a larger array
    // size; with the size raised but no key added, the last key would be an empty string.
    constexpr std::array<std::string_view, 31> keys = {"version",
                                                       "resource",
                                                       "app",
                                                       "name",
                                                       "enabled",
                                                       "direct",
                                                       "homepage",
                                                       "endpoint",
                                                       "apiKey",
                                                       "icon",
                                                       "model",
                                                       "notes",
                                                       "haikuModel",
                                                       "sonnetModel",
                                                       "opusModel",
                                                       "content",
                                                       "description",
                                                       "apps",
                                                       "repo",
                                                       "directory",
                                                       "branch",
                                                       "config",
                                                       "configFormat",
                                                       "configUrl",
                                                       "usageEnabled",
                                                       "usageScript",
                                                       "usageApiKey",
                                                       "usageBaseUrl",
                                                       "usageAccessToken",
                                                       "usageUserId",
                                                       "usageAutoInterval"};
    // The count must match exactly, because values are paired with keys by position and the loop
    // below indexes both with the same number.
    if (values->size() != keys.size()) {
      return invalid(
          fmt::format("a deep-link request array must hold {} values, got {}", keys.size(), values->size()));
    }
    JsonObject object;
    for (std::size_t index = 0; index < keys.size(); ++index) object[keys[index]] = (*values)[index];
    // Recurses once at most: the value passed on is an object, so the second call goes straight to
    // from_json.
    return read_deeplink_request(Json(std::move(object)));
  }
  auto request = from_json<DeepLinkImportRequest>(value);
  if (!request) return invalid(request.error());
  return std::move(*request);
}

// The pieces cut out below are views into `text`, the cleaned copy, so it must live until the
// chosen parser has returned.
Result<DeepLinkImportRequest> parse_deeplink_url(std::string_view url) {
  const std::string text = clean_url_text(url);
  const std::size_t colon = text.find(':');
  // A scheme needs a letter first and scheme characters up to the colon. A link without a colon,
  // or one starting with it, has no scheme at all.
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(text[0]) ||
      !std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    return invalid("Invalid deep link URL: relative URL without a base");
  }
  // Upper case is accepted in the scheme alone; the version and path below are compared as
  // written, so "V1" is refused.
  const std::string scheme = ascii_lower(std::string_view(text).substr(0, colon));
  if (scheme != "quilvane")
    return invalid(fmt::format("Invalid scheme: expected 'quilvane', got '{}'", scheme));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  // The fragment goes before the query is looked for, since a "?" after "#" belongs to the
  // fragment.
  const std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::optional<std::string_view> query;
  // Cutting the query off before the search for a slash keeps a slash inside a parameter value
  // from being taken for the start of the path.
  if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  if (!rest.starts_with("//")) return invalid("Missing version in URL host");
  rest.remove_prefix(2);
  // Without a slash the authority is all that is left and the path is empty, which the path check
  // then refuses.
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  // User information has to go before the port is looked for: in "user:pw@v1" the colon would
  // otherwise introduce a port "pw@v1" and fail the link.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  // A numeric port is dropped, so "v1:80" and even "v1:" read as "v1". Colons in a bracketed IPv6
  // address are not port marks; such a host is left whole and fails the version check.
  if (const std::size_t port = authority.rfind(':');
      port != std::string_view::npos && !authority.starts_with('[')) {
    const std::string_view digits = authority.substr(port + 1);
    if (!std::ranges::all_of(digits, is_ascii_digit)) {
      return invalid("Invalid deep link URL: invalid port number");
    }
    authority = authority.substr(0, port);
  }
  // Tested after the cuts, so an authority made up of only a port or user information counts as
  // missing.
  if (authority.empty()) return invalid("Missing version in URL host");
  if (authority != "v1")
    return refused("version", authority, "v1", fmt::format("Unsupported protocol version: {}", authority));
  if (path != "/import")
    return refused("path", path, "/import", fmt::format("Invalid path: expected '/import', got '{}'", path));
  const Params params = decode_query(query.value_or(""));
  const auto resource = copied(params, "resource");
  if (!resource) return missing("resource", "Missing 'resource' parameter");
  if (*resource == "provider") return parse_provider_deeplink(params, authority, *resource);
  if (*resource == "mcp") return parse_mcp_deeplink(params, authority, *resource);
  if (*resource == "prompt") return parse_prompt_deeplink(params, authority, *resource);
  if (*resource == "skill") return parse_skill_deeplink(params, authority, *resource);
  return refused("resource", *resource, "provider, mcp, prompt, skill",
                 fmt::format("Unsupported resource type: {}", *resource));
}

// Judges the text without changing it: the parsed URL is discarded and callers keep their own
// spelling.
Result<> validate_http_url(std::string_view text, std::string_view field) {
  // Read as the client that will send the key there reads it.
  auto url = Url::parse_for_request(text);
  if (!url) {
    return fail(AppError::invalid_input(fmt::format("Invalid URL for '{}': {}", field, url.error()))
                    .told_as(Told::LinkParameterAddress, {field}));
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return refused(
        field, url->scheme, "http, https",
        fmt::format("Invalid URL scheme for '{}': must be http or https, got '{}'", field, url->scheme));
  }
  return {};
}

// Order and duplicates are kept: " a, ,b,a" gives "a", "b", "a". The pieces are copies, so they
// outlive `text`.
std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> pieces;
  for (std::string_view piece : split(text, ",")) {
    piece = trim(piece);
    if (!piece.empty()) pieces.emplace_back(piece);
  }
  return pieces;
}

Result<std::string> decode_deeplink_base64(std::string_view name, std::string_view text) {
  // Line breaks alone are trimmed. A space at either end may be a plus sign that query decoding
  // changed, and trimming it would lose a character.
  const std::string_view trimmed = trim_end(trim_start(text, "\r\n"), "\r\n");
  std::vector<std::string> candidates;
  auto add = [&](std::string candidate) {
    if (std::ranges::find(candidates, candidate) == candidates.end())
      candidates.push_back(std::move(candidate));
  };
  // The form with plus signs restored is tried first, then the text as it came, then padded copies
  // of both. Equal candidates are added once.
  if (trimmed.find(' ') != std::string_view::npos) add(replace_all(trimmed, " ", "+"));
  if (!trimmed.empty()) add(std::string(trimmed));
  // The count is fixed beforehand so that the padded copies added here are not visited themselves.
  // Each text is copied first because add may reallocate the vector. "YQ" gains "YQ==".
  for (std::size_t index = 0, count = candidates.size(); index < count; ++index) {
    std::string padded = candidates[index];
    if (padded.size() % 4 == 0) continue;
    padded.append(4 - padded.size() % 4, '=');
    add(std::move(padded));
  }
  std::string last_error = "未知错误";
  for (const std::string& candidate : candidates) {
    // Each candidate gets four readings, standard before URL-safe and padded before unpadded, and
    // the first that succeeds wins. Text mixing "+" with "_" fits neither alphabet and fails.
    for (const auto& [c62, c63] : {std::pair{'+', '/'}, std::pair{'-', '_'}}) {
      for (bool padded : {true, false}) {
        if (auto bytes = strict_base64(candidate, c62, c63, padded)) return std::move(*bytes);
      }
    }
    // The message ends up describing the last candidate tried. The initial text remains only when
    // there was none, which is how an empty value fails.
    last_error = fmt::format("invalid Base64 text of {} bytes", candidate.size());
  }
  return fail(
      AppError::invalid_input(
          fmt::format("{} 参数 Base64 解码失败：{}。请确认链接参数已用 Base64 编码并经过 URL 转义（尤其是将 "
                      "'+' 编码为 %2B，或使用 URL-safe Base64）。",
                      name, last_error))
          .told_as(Told::LinkParameterUndecodable, {name}));
}

// Flags are only added: an app enabled in `existing` stays enabled when `added` lacks it.
McpApps merge_mcp_apps(const McpApps& existing, const McpApps& added) { return McpApps(existing | added); }

std::string redact_deeplink_for_log(std::string_view url) { return redact_url_for_log(url); }

}  // namespace quilvane
