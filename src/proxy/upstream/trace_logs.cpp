/*
 * Turns a header list and a request body into debug text. The header path lowers and deduplicates
 * names, then adds values for a chosen set of them; the sorted form is built on that list. The
 * cache path hashes chosen top-level fields and walks the whole body for cache markers, so two
 * lines can be compared field by field. No state is kept between calls, and only the last function
 * writes to the log.
 */
#include "proxy/upstream/trace_logs.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "proxy/upstream/response_checks.h"

namespace quilvane::proxy {

namespace {

// The prefix tests are case-sensitive, so the name must come in already lowered, as the caller
// below does.
bool is_traced_header(std::string_view name) {
  return is_one_of(name, {"cf-ray", "request-id", "retry-after", "content-type", "x-request-id",
                          "content-length", "content-encoding", "x-correlation-id"}) ||
         name.starts_with("x-ratelimit-") || name.starts_with("ratelimit-");
}

/// A value of visible text, cut to 160 characters and "…" when longer; none for any other byte.
std::optional<std::string> printable_header_value(std::string_view value) {
  // Any byte of a multi-byte UTF-8 character lies outside this range, signed `char` or not, so one
  // of them drops the whole value. An empty value passes and is logged as `name=`.
  if (!std::ranges::all_of(value, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); }))
    return std::nullopt;
  constexpr std::size_t kMaxChars = 160;
  if (value.size() <= kMaxChars) return std::string(value);
  // The cut counts bytes, which cannot split a character here since only ASCII got this far.
  return fmt::format("{}…", value.substr(0, kMaxChars));
}

/// "true", a number, the text itself, "null", "array(len=N)", "object(len=N)", or "absent".
std::string short_form(JsonView value) {
  // Absence has to be settled before the pointer is read; a JSON null is present and prints as
  // "null".
  if (!value.exists()) return "absent";
  const Json& json = *value.get();
  if (json.is_bool()) return json.get_bool() ? "true" : "false";
  if (json.is_null()) return "null";
  if (const auto* text = json.if_string()) return std::string(*text);
  if (const auto* array = json.if_array()) return fmt::format("array(len={})", array->size());
  if (const auto* object = json.if_object()) return fmt::format("object(len={})", object->size());
  // Only numbers are left at this point.
  return write_json(json);
}

/// Every object anywhere in the value that carries `cache_control`, and the distinct TTLs they ask for.
void collect_cache_controls(const Json& value, std::size_t& count, std::set<std::string>& ttls) {
  if (const auto* array = value.if_array()) {
    for (const auto& item : *array) collect_cache_controls(item, count, ttls);
    return;
  }
  const auto* object = value.if_object();
  if (!object) return;
  if (const auto* control = object->if_contains("cache_control")) {
    ++count;
    // A marker without a string `ttl` is listed as "default". One object asking for `1h` and one
    // naming no TTL give a count of 2 and the set {1h, default}.
    const auto ttl = JsonView(*control)["ttl"].string();
    ttls.emplace(ttl ? *ttl : std::string_view("default"));
  }
  // The walk goes on below an object that was counted, so markers nested inside it count as well.
  for (const auto& member : *object) collect_cache_controls(member.value(), count, ttls);
}

}  // namespace

std::vector<std::string> format_logged_response_headers(const net::HttpHeaders& headers) {
  std::vector<std::string> entries;
  std::vector<std::string> seen;
  for (const auto& header : headers) {
    std::string name = ascii_lower(header.name);
    // The first occurrence gathers the values of the repeats further down, so later ones are
    // skipped. The list, not a set, keeps the headers' own order.
    if (std::ranges::find(seen, name) != seen.end()) continue;
    seen.push_back(name);
    if (!is_traced_header(name)) {
      entries.push_back(std::move(name));
      continue;
    }
    std::vector<std::string> values;
    for (const auto value : net::header_values(headers, name))
      if (auto printable = printable_header_value(value)) values.push_back(std::move(*printable));
    // A header whose values were all dropped as unprintable still shows its bare name.
    entries.push_back(values.empty() ? name : fmt::format("{}={}", name, fmt::join(values, "|")));
  }
  return entries;
}

std::string logged_headers_text(const net::HttpHeaders& headers) {
  auto entries = format_logged_response_headers(headers);
  std::ranges::sort(entries);
  return fmt::format("[{}]", fmt::join(entries, ", "));
}

std::string cache_trace_line(const CacheTraceInput& input) {
  const JsonView body(input.body);
  // A missing field gives a null pointer, which the digest reports as "absent".
  const auto digest = [&](std::string_view key) { return json_digest(body[key].get()); };
  const auto cache_key = body["prompt_cache_key"].string();
  std::size_t controls = 0;
  std::set<std::string> ttls;
  collect_cache_controls(input.body, controls, ttls);
  // When `body_hash` differs between two requests, the hashes before it narrow down which field
  // changed. The prompt cache key is shown by its length only.
  return fmt::format(
      "[CacheTrace] app={}, provider={}, endpoint={}, api_format={}, session_client_provided={}, "
      "prompt_cache_key={}, store={}, stream={}, instructions_hash={}, system_hash={}, tools_hash={}, "
      "input_hash={}, messages_hash={}, include_hash={}, cache_controls=count={},ttls={}, body_hash={}",
      input.app, input.provider_id, input.endpoint, input.api_format, input.session_client_provided,
      cache_key ? fmt::format("present(len={})", cache_key->size()) : std::string("absent"),
      short_form(body["store"]), short_form(body["stream"]), digest("instructions"), digest("system"),
      digest("tools"), digest("input"), digest("messages"), digest("include"), controls,
      ttls.empty() ? std::string("none") : fmt::format("{}", fmt::join(ttls, "|")), json_digest(&input.body));
}

void log_cache_trace(const CacheTraceInput& input) {
  if (log::enabled(log::Level::Debug)) log::debug("{}", cache_trace_line(input));
}

}  // namespace quilvane::proxy
