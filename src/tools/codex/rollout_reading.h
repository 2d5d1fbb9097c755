// Reading a Codex rollout: its token events as records, what its session line says of the thread it forked
// from, and the thread ids its file name holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace quilvane::codex_usage {

struct TokenUsage {
  std::optional<std::uint64_t> input, cached, output, reasoning, total;
  bool operator==(const TokenUsage&) const = default;
};

struct UsagePair {
  std::optional<TokenUsage> total, last;
  bool operator==(const UsagePair&) const = default;
};

/// One token event of a rollout, with what it adds.
struct Record {
  UsagePair pair;
  std::string model;
  std::optional<std::string> timestamp;
  bool billable = false;
  std::uint32_t ordinal = 0;
  std::int64_t line = 0;
  std::uint32_t input = 0, cached = 0, output = 0;
};

struct NoParent {};
struct Problem {
  std::string text;
};
using ParentState = std::variant<NoParent, std::string, Problem>;

struct Rollout {
  std::vector<Record> records;
  std::int64_t lines = 0;
  bool has_meta = false;
  std::optional<Timestamp> meta_time;
  ParentState parent = NoParent{};
  std::optional<std::string> root_meta_id;
};

std::optional<UsagePair> parse_pair(JsonView info);
std::optional<Timestamp> line_time(JsonView line);
/// A UUID in any standard textual form, written lower-case with hyphens.
std::optional<std::string> canonical_uuid(std::string_view text);
/// The thread a rollout's file name ends with.
std::optional<std::string> rollout_thread_id(const Path& path);
/// Reads the whole rollout. A last line without its line end that does not parse is not counted, so that
/// it is read again once it is whole.
Result<Rollout> read_rollout(const Path& path);

}  // namespace quilvane::codex_usage
