// What one entry of a Pi session says for the usage ledger: its kind, its counts and what it cost, its
// time, and the two ids by which it is found again, the entry's own and a digest of what it says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/decimal.h"
#include "base/json.h"
#include "usage/pricing.h"

namespace quilvane::pi_usage {

// The digests. Every field is its length as 8 bytes, big-endian, then its bytes; JSON values go in a typed,
// canonical form so that the same value always gives the same digest.

class Digest {
 public:
  void field(std::string_view bytes) {
    length(bytes.size());
    input_.append(bytes);
  }
  void count_field(std::uint64_t count) {
    length(8);
    length(count);
  }
  void value(const Json& json);
  std::string hex() const { return sha256_hex(input_); }
  std::uint32_t first_four() const {
    const std::string digest = sha256(input_);
    const auto byte = [&](int i) { return std::uint32_t{static_cast<unsigned char>(digest[i])}; };
    return byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  }

 private:
  void length(std::uint64_t number) {
    for (int shift = 56; shift >= 0; shift -= 8) input_.push_back(static_cast<char>(number >> shift));
  }
  std::string input_;
};

enum class Kind { Assistant, ToolResult, Compaction, BranchSummary };

/// The kind of an entry of that `type` that carries usage; none for any other entry.
std::optional<Kind> entry_kind(JsonView entry, std::string_view type);

struct Amounts {
  Decimal input, output, cache_read, cache_write, total;
};

/// What the tool says the call cost, when that is above zero; a zero total stands for the sum of the parts.
std::optional<UsageCost> session_cost_if_positive(const Amounts& amounts);

struct Candidate {
  std::string request_id;
  std::string semantic_id;
  std::string provider;
  std::string model;
  std::string request_model;
  std::optional<std::string> error_message;
  Amounts amounts;
  int status = 200;
  std::int64_t created_at = 0;
  TokenCounts tokens;
  bool has_entry_id = false;
};

/// The row an entry of that kind stands for; `fallback_seconds` is its time where it names none.
Candidate read_candidate(JsonView entry, Kind kind, std::int64_t fallback_seconds);

/// An entry that counted something, cost something, or failed is a row.
bool worth_a_row(const Candidate& candidate, Kind kind);

/// Unix milliseconds from an RFC 3339 text or an integer (seconds up to 10^11, milliseconds beyond), within
/// the years 0000 to 9999.
std::optional<std::int64_t> time_value_ms(JsonView value);

}  // namespace quilvane::pi_usage
