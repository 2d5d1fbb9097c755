/*
 * Turns one JSON entry of a Pi session into a Candidate, the row the importer may store.
 * entry_kind comes first and decides whether the entry carries usage; read_candidate then fills in
 * models, tokens, costs, time and failure, and worth_a_row drops what counted nothing. Digest
 * builds the ids by appending length-prefixed fields to one string and hashing it at the end, so
 * the order of calls is part of the result. The ids are compared with those of earlier runs, so a
 * changed label, key order or number format makes old entries look new.
 */
#include "tools/pi/usage_entries.h"

#include <algorithm>
#include <charconv>

#include "base/crypto.h"
#include "base/text.h"
#include "base/time.h"

namespace quilvane::pi_usage {
namespace {

// Provider of compactions and branch summaries, and of messages that name none.
constexpr std::string_view kNoProvider = "_pi_session";
constexpr std::int64_t kFirstMillis = -62167219200000;
// Exclusive, while kLastSecond is inclusive: 253402300799999 ms still passes and divides to
// 253402300799 s.
constexpr std::int64_t kEndMillis = 253402300800000;
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

/// Integers in plain decimal, other numbers in the shortest form that reads back as the same double.
std::string number_text(const Json& number) {
  if (number.is_int64()) return std::to_string(number.get_int64());
  if (number.is_uint64()) return std::to_string(number.get_uint64());
  // The double 1.0 prints as "1", like the integer 1, so both digest alike. 0.00001 prints as
  // "1e-05", which is why cost_amount must also read exponents. 64 bytes hold the shortest form of
  // any double.
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number.get_double()).ptr;
  return std::string(buffer, end);
}

}  // namespace

void Digest::value(const Json& json) {
  // The type name goes in before the content, so the value null and the string "null" give
  // different digests.
  switch (json.kind()) {
    case boost::json::kind::null: field("null"); return;
    case boost::json::kind::bool_:
      field("bool");
      field(json.get_bool() ? "true" : "false");
      return;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      field("number");
      field(number_text(json));
      return;
    case boost::json::kind::string: {
      field("string");
      const auto& text = json.get_string();
      field(std::string_view(text.data(), text.size()));
      return;
    }
    case boost::json::kind::array:
      field("array");
      // The count marks where the array ends; without it [[1],2] and [[1,2]] would append the same
      // bytes.
      count_field(json.get_array().size());
      for (const Json& item : json.get_array()) value(item);
      return;
    case boost::json::kind::object: {
      field("object");
      const JsonObject& object = json.get_object();
      count_field(object.size());
      // Sorted by key, so {"a":1,"b":2} and {"b":2,"a":1} give one digest whatever order the file
      // was written in. Pointers spare copying the values.
      std::vector<const JsonMember*> members;
      for (const JsonMember& item : object) members.push_back(&item);
      std::ranges::sort(members,
                        [](const JsonMember* a, const JsonMember* b) { return a->key() < b->key(); });
      for (const JsonMember* item : members) {
        field(std::string_view(item->key().data(), item->key().size()));
        value(item->value());
      }
      return;
    }
  }
}

namespace {

// Readings of the entries' values.

std::uint32_t token_count(JsonView usage, std::string_view key) {
  const auto number = usage[key].u64();
  // A count above 4294967295 is held at that value instead of wrapping; a missing or unreadable
  // one is 0.
  return number ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*number, 0xffffffffu)) : 0;
}

/// "1.5e-3": a plain decimal, then a power of ten.
std::optional<Decimal> parse_scientific(std::string_view text) {
  const std::size_t at = text.find_first_of("eE");
  if (at == std::string_view::npos) return std::nullopt;
  // For "1.5e-3" the mantissa is 1.5 and the exponent text "-3"; the sign is taken off, leaving 3,
  // and 1.5 is divided by 10^3 to give 0.0015.
  const auto mantissa = Decimal::parse(text.substr(0, at));
  std::string_view exponent_text = text.substr(at + 1);
  const bool negative = exponent_text.starts_with('-');
  if (negative || exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  if (!mantissa || exponent_text.empty() || !std::ranges::all_of(exponent_text, is_ascii_digit))
    return std::nullopt;
  int exponent = 0;
  // Capped at 1000 after each digit, so the product never exceeds 10009 and a long run of digits
  // cannot overflow the int.
  for (const char digit : exponent_text) exponent = std::min(exponent * 10 + (digit - '0'), 1000);
  // Before the scaling, so "0e999" is plainly zero and skips the loop below.
  if (mantissa->is_zero()) return Decimal();
  if (negative) {
    // Far below the smallest place a decimal keeps.
    if (exponent > 60) return Decimal();
    return mantissa->divided_by_power_of_ten(exponent);
  }
  Decimal result = *mantissa;
  // Multiplies by at most 10^18 at a time: an exponent of 20 takes one step of 10^18 and one of
  // 10^2.
  while (exponent > 0) {
    const int step = std::min(exponent, 18);
    __int128 factor = 1;
    for (int i = 0; i < step; ++i) factor *= 10;
    result = result * Decimal(factor);
    exponent -= step;
  }
  return result;
}

/// A USD amount from a string or a number; anything unreadable, and anything negative, is 0.
Decimal cost_amount(JsonView value) {
  std::optional<std::string> text;
  if (const auto string = value.string())
    text = std::string(*string);
  else if (value.is_number())
    text = number_text(*value.get());
  if (!text) return Decimal();
  // The plain form is tried first; only text it rejects, such as "1e-05", goes to
  // parse_scientific.
  std::optional<Decimal> amount = Decimal::parse(*text);
  if (!amount) amount = parse_scientific(*text);
  if (!amount || amount->is_negative()) return Decimal();
  return *amount;
}

// Text that is only white space counts as missing. The result is a view into the JSON string, so
// it must not outlive the parsed entry.
std::optional<std::string_view> trimmed_text(JsonView value) {
  const auto text = value.string();
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// A copy of at most 512 bytes, which may outlive the entry.
std::optional<std::string> bounded_text(JsonView value) {
  const auto text = trimmed_text(value);
  if (!text) return std::nullopt;
  return std::string(take_bytes(*text, 512));
}

// These labels are hashed into both ids, so renaming one changes the ids of that kind's entries.
std::string_view kind_label(Kind kind) {
  switch (kind) {
    case Kind::Assistant: return "assistant";
    case Kind::ToolResult: return "tool_result";
    case Kind::Compaction: return "compaction";
    case Kind::BranchSummary: return "branch_summary";
  }
  return "";
}

// Hashed in this order. A key that is absent adds nothing, and the name goes in before each value,
// so the same text under "model" and under "responseModel" stays distinct.
constexpr std::string_view kMessageKeys[] = {"provider",   "model",    "responseModel", "responseId",  "api",
                                             "toolCallId", "toolName", "stopReason",    "errorMessage"};

/// What an entry says, digested, so that one entry written again under another id is the same request: its
/// kind, times, the message's keys and content (or the summary) and its usage.
std::string semantic_digest(JsonView entry, Kind kind, bool is_message, JsonView message, JsonView usage) {
  // The entry's own id is left out on purpose: it is the part that may differ between two copies.
  Digest semantic;
  semantic.field("pi-session-semantic-v1");
  semantic.field(kind_label(kind));
  if (const JsonView stamp = entry["timestamp"]; stamp.exists()) {
    semantic.field("entry_timestamp");
    semantic.value(*stamp.get());
  }
  if (is_message) {
    if (const JsonView stamp = message["timestamp"]; stamp.exists()) {
      semantic.field("message_timestamp");
      semantic.value(*stamp.get());
    }
    for (const std::string_view key : kMessageKeys) {
      if (const JsonView value = message[key]; value.exists()) {
        semantic.field(key);
        semantic.value(*value.get());
      }
    }
    if (const JsonView content = message["content"]; content.exists()) {
      semantic.field("content");
      semantic.value(*content.get());
    }
  } else if (const JsonView summary = entry["summary"]; summary.exists()) {
    semantic.field("summary");
    semantic.value(*summary.get());
  }
  semantic.field("usage");
  // Needs a usage value to be there; entry_kind has already turned away entries without one.
  semantic.value(*usage.get());
  return "pi_session_semantic:" + semantic.hex();
}

/// An assistant message that stopped on an error or was aborted is a failed request, with its reason.
void read_failure(JsonView message, Candidate& candidate) {
  // Any other stop reason leaves the status at 200 and no message. A blank errorMessage counts as
  // none, so the fixed text is used.
  const auto stop = trimmed_text(message["stopReason"]);
  const auto reason = trimmed_text(message["errorMessage"]);
  const auto text = [&](std::string_view otherwise) {
    return reason ? std::string(take_chars(*reason, 4096)) : std::string(otherwise);
  };
  if (stop == "error") {
    candidate.status = 500;
    candidate.error_message = text("Pi request failed");
  } else if (stop == "aborted") {
    candidate.status = 499;
    candidate.error_message = text("Pi request aborted");
  }
}

}  // namespace

std::optional<UsageCost> session_cost_if_positive(const Amounts& amounts) {
  const Decimal sum = amounts.input + amounts.output + amounts.cache_read + amounts.cache_write;
  // A positive total wins even where the parts add up to something else. With input 0.01, output
  // 0.02 and total 0, the total becomes 0.03. None tells the importer to work out the cost from
  // model prices.
  const Decimal total = amounts.total > Decimal() ? amounts.total : sum;
  if (!(total > Decimal())) return std::nullopt;
  return UsageCost{amounts.input, amounts.output, amounts.cache_read, amounts.cache_write, total};
}

std::optional<std::int64_t> time_value_ms(JsonView value) {
  std::optional<std::int64_t> millis;
  if (const auto text = value.string()) {
    if (const auto time = parse_rfc3339(*text)) millis = to_unix_millis(*time);
  } else if (const auto number = value.i64()) {
    // 1700000000 is read as seconds and becomes 1700000000000; 1700000000000 is kept as it is. The
    // largest number of seconds gives 10^14, so the product cannot overflow.
    millis = *number >= -100000000000 && *number <= 100000000000 ? *number * 1000 : *number;
  }
  if (!millis || *millis < kFirstMillis || *millis >= kEndMillis) return std::nullopt;
  return millis;
}

std::optional<Kind> entry_kind(JsonView entry, std::string_view type) {
  if (type == "message") {
    // Messages keep role and usage inside "message"; compactions and branch summaries keep usage
    // on the entry itself. User messages and other roles give none.
    const JsonView message = entry["message"];
    if (!message.is_object() || !message["usage"].exists()) return std::nullopt;
    if (message["role"] == "assistant") return Kind::Assistant;
    if (message["role"] == "toolResult") return Kind::ToolResult;
    return std::nullopt;
  }
  if (type == "compaction" && entry["usage"].exists()) return Kind::Compaction;
  if (type == "branch_summary" && entry["usage"].exists()) return Kind::BranchSummary;
  return std::nullopt;
}

Candidate read_candidate(JsonView entry, Kind kind, std::int64_t fallback_seconds) {
  const bool is_message = kind == Kind::Assistant || kind == Kind::ToolResult;
  const JsonView message = is_message ? entry["message"] : JsonView();
  const JsonView usage = is_message ? message["usage"] : entry["usage"];
  Candidate candidate;

  if (is_message) {
    candidate.provider = bounded_text(message["provider"]).value_or(std::string(kNoProvider));
    candidate.request_model = bounded_text(message["model"]).value_or("unknown");
    // The model that answered, else the one asked for, which may itself be "unknown".
    candidate.model = bounded_text(message["responseModel"]).value_or(candidate.request_model);
  } else {
    candidate.provider = kNoProvider;
    candidate.model = candidate.request_model = "unknown";
  }
  candidate.tokens = {token_count(usage, "input"), token_count(usage, "output"),
                      token_count(usage, "cacheRead"), token_count(usage, "cacheWrite")};
  const JsonView cost = usage["cost"];
  candidate.amounts = {cost_amount(cost["input"]), cost_amount(cost["output"]),
                       cost_amount(cost["cacheRead"]), cost_amount(cost["cacheWrite"]),
                       cost_amount(cost["total"])};

  // The entry's time comes first, then the message's, then the caller's fallback. An out-of-range
  // time counts as missing and moves on to the next.
  std::optional<std::int64_t> millis = time_value_ms(entry["timestamp"]);
  if (!millis && is_message) millis = time_value_ms(message["timestamp"]);
  // The clamp bounds the fallback, which has not been through time_value_ms.
  candidate.created_at = std::clamp(millis ? *millis / 1000 : fallback_seconds, kFirstSecond, kLastSecond);
  if (kind == Kind::Assistant) read_failure(message, candidate);
  candidate.semantic_id = semantic_digest(entry, kind, is_message, message, usage);

  // The id is hashed with kind and timestamp but without the session or file, so an entry copied
  // into another session file keeps its request id and is counted once.
  if (const auto id = trimmed_text(entry["id"])) {
    Digest request;
    request.field("pi-session-request-v3");
    request.field(kind_label(kind));
    request.field(*id);
    if (const JsonView stamp = entry["timestamp"]; stamp.exists()) request.value(*stamp.get());
    candidate.request_id = "pi_session:" + request.hex();
    candidate.has_entry_id = true;
  } else {
    // Without an id the content is the identity, and both ids are the same string.
    candidate.request_id = candidate.semantic_id;
  }
  return candidate;
}

bool worth_a_row(const Candidate& candidate, Kind kind) {
  const TokenCounts& t = candidate.tokens;
  // An aborted assistant message with no tokens is still a row, with status 499; a compaction with
  // zero tokens and no cost is not.
  return t.input > 0 || t.output > 0 || t.cache_read > 0 || t.cache_creation > 0 ||
         session_cost_if_positive(candidate.amounts) ||
         (kind == Kind::Assistant && (candidate.status == 499 || candidate.status == 500));
}

}  // namespace quilvane::pi_usage
