// Reading a Codex rollout's lines: its token events counted as records, its session line's word on the
// thread it forked from.
#include "tools/codex/rollout_reading.h"

#include <map>

#include "base/saturating.h"
#include "base/text.h"
#include "tools/codex/usage_import.h"
#include "tools/session_scan.h"

namespace quilvane::codex_usage {
namespace {

// A counter that cannot be read stays empty instead of becoming zero, so two usages compare equal
// only if the same counters are present.
std::optional<std::uint64_t> counter(JsonView value) { return value.u64(); }

// The older or newer cache key is picked by presence, not by value: if `cached_input_tokens`
// exists but is no readable number, the other key is not tried.
std::optional<TokenUsage> parse_usage(JsonView value) {
  if (!value.is_object()) return std::nullopt;
  return TokenUsage{counter(value["input_tokens"]),
                    value["cached_input_tokens"].exists() ? counter(value["cached_input_tokens"])
                                                          : counter(value["cache_read_input_tokens"]),
                    counter(value["output_tokens"]), counter(value["reasoning_output_tokens"]),
                    counter(value["total_tokens"])};
}

}  // namespace

// One readable side is enough. An empty object still makes a usage with all counters empty;
// `delta_figures` is what later rejects it.
std::optional<UsagePair> parse_pair(JsonView info) {
  UsagePair pair{parse_usage(info["total_token_usage"]), parse_usage(info["last_token_usage"])};
  if (!pair.total && !pair.last) return std::nullopt;
  return pair;
}

namespace {

// Plain amounts for arithmetic, where a missing counter is zero; `TokenUsage` keeps missing and
// zero apart for comparing events.
struct Figures {
  std::uint64_t input = 0, cached = 0, output = 0;
};

// An object with none of the known keys gives nothing, while one that has just `total_tokens`
// gives three zeros. That difference decides in `count` whether the event makes a record at all.
std::optional<Figures> delta_figures(JsonView usage) {
  if (!usage.is_object()) return std::nullopt;
  bool any = false;
  for (const char* key : {"input_tokens", "cached_input_tokens", "cache_read_input_tokens", "output_tokens",
                          "reasoning_output_tokens", "total_tokens"})
    any |= usage[key].exists();
  if (!any) return std::nullopt;
  const JsonView cached =
      usage["cached_input_tokens"].exists() ? usage["cached_input_tokens"] : usage["cache_read_input_tokens"];
  return Figures{usage["input_tokens"].u64().value_or(0), cached.u64().value_or(0),
                 usage["output_tokens"].u64().value_or(0)};
}

}  // namespace

std::optional<Timestamp> line_time(JsonView line) {
  const auto text = line["timestamp"].string();
  return text ? parse_rfc3339(*text) : std::nullopt;
}

// Braces are taken off first, then the `urn:uuid:` prefix, and what is left must be 36 characters
// with hyphens or 32 without. `0123456789ABCDEF0123456789ABCDEF` becomes
// `01234567-89ab-cdef-0123-456789abcdef`. The one spelling is what lets ids from file names and
// from JSON be compared as strings.
std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string hex;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
  if (text.size() == 36) {
    for (size_t i = 0; i < 36; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      // This one test refuses both a hyphen in a wrong place and another character where a hyphen
      // belongs.
      if (dash != (text[i] == '-')) return std::nullopt;
      if (!dash) hex += text[i];
    }
  } else if (text.size() == 32) {
    hex = std::string(text);
  } else {
    return std::nullopt;
  }
  for (char& c : hex) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    c = ascii_lower(c);
  }
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// A UUID with hyphens is 36 characters, so just the end of the stem is looked at and whatever
// stands before it is ignored.
std::optional<std::string> rollout_thread_id(const Path& path) {
  const std::string stem = path.stem().native();
  if (stem.size() < 36) return std::nullopt;
  return canonical_uuid(std::string_view(stem).substr(stem.size() - 36));
}

namespace {

// Handles a stem that ends in two ids joined by `_`, and returns the first of them. The two ids
// and the underscore take 36 + 1 + 36 = 73 characters, so the length test also keeps `size() - 73`
// from wrapping below zero.
std::optional<std::string> alternate_root_id(const Path& path) {
  const std::string stem = path.stem().native();
  if (stem.size() <= 72 || stem[stem.size() - 37] != '_') return std::nullopt;
  return canonical_uuid(std::string_view(stem).substr(stem.size() - 73, 36));
}

// Fills in the rollout's root id and parent. The parent is settled in steps whose order matters:
// the two parent fields are compared, then a clash between file name and root id replaces whatever
// was found, and last a parent that is still a plain id is checked and put in canonical form.
void read_session_meta(JsonView line, const Path& path, Rollout& rollout) {
  rollout.meta_time = line_time(line);
  rollout.has_meta = true;
  const JsonView payload = line["payload"];
  const auto non_empty = [](JsonView value) -> std::optional<std::string> {
    const auto text = value.string();
    return text && !text->empty() ? std::optional<std::string>(*text) : std::nullopt;
  };
  std::optional<std::string> forked, spawned;
  if (payload.is_object()) {
    forked = non_empty(payload["forked_from_id"]);
    spawned = non_empty(payload["source"]["subagent"]["thread_spawn"]["parent_thread_id"]);
    // The first key that exists ends the search, even when its value is empty or no string. An id
    // that is no UUID is kept as it was written.
    for (const char* key : {"id", "thread_id", "threadId"}) {
      if (!payload[key].exists()) continue;
      if (const auto id = non_empty(payload[key])) rollout.root_meta_id = canonical_uuid(*id).value_or(*id);
      break;
    }
  }
  if (forked && spawned && *forked != *spawned)
    rollout.parent = Problem{
        fmt::format("forked_from_id ({}) 与 thread_spawn.parent_thread_id ({}) 不一致", *forked, *spawned)};
  else if (forked || spawned)
    rollout.parent = forked ? *forked : *spawned;
  // A file name with two ids is accepted when the first of them is the root id, though the name
  // ends with the other. If the name yields no thread id, nothing is compared.
  const auto thread = rollout_thread_id(path);
  if (rollout.root_meta_id && thread && *rollout.root_meta_id != *thread &&
      alternate_root_id(path) != rollout.root_meta_id)
    rollout.parent = Problem{
        fmt::format("文件名线程 ID ({}) 与 root meta ID ({}) 不一致", *thread, *rollout.root_meta_id)};
  // A `Problem` set above is not a string, so it passes through untouched. `id` points into
  // `rollout.parent` itself, so it must not be used once a branch has assigned the new value.
  if (const auto* id = std::get_if<std::string>(&rollout.parent)) {
    const auto parsed = canonical_uuid(*id);
    if (!parsed)
      rollout.parent = Problem{fmt::format("显式 parent_thread_id 不是有效 UUID: {}", *id)};
    else if (thread && *parsed == *thread)
      rollout.parent = Problem{"parent_thread_id 与 root_thread_id 相同"};
    else
      rollout.parent = *parsed;
  }
}

/// What a rollout's token events are counted against: the model named last, the figures of the event
/// before (and of the one before under each rate limit), the highest totals so far and the number of
/// billable events.
class TokenCount {
 public:
  // A value that is no string leaves the model as it was, so a name holds for all later events
  // until another replaces it.
  void name_model(JsonView named) {
    if (const auto name = named.string()) model_ = normalize_codex_model(*name);
  }

  /// The record of a token event (`payload` is the entry's), or none where it holds no figures.
  std::optional<Record> count(JsonView entry, JsonView payload, std::int64_t line) {
    const JsonView info = payload["info"];
    if (payload["type"] != "token_count" || !info.has_value()) return std::nullopt;
    const auto pair = parse_pair(info);
    if (!pair) return std::nullopt;
    JsonView named = info.is_object() ? info["model"].or_else(info["model_name"]) : JsonView();
    // The model is taken before the record is built, so an event that names one is itself counted
    // under it. The name sticks even if the event turns out to hold no figures.
    name_model(named.exists() ? named : payload["model"]);
    const auto limit_text = payload["rate_limits"]["limit_id"].string();
    // An empty limit id is treated like a missing one, so both share the same entry in
    // `previous_by_limit_`.
    const std::optional<std::string> limit =
        limit_text && !limit_text->empty() ? std::optional<std::string>(*limit_text) : std::nullopt;

    const auto total = delta_figures(info["total_token_usage"]);
    const auto last = delta_figures(info["last_token_usage"]);
    // Leaving here, before `repeats` runs, keeps an event without figures from changing the
    // history that later events are compared with.
    if (!total && !last) return std::nullopt;
    // This must come before `highest_` is raised, or the growth of the totals would always be
    // zero. A repeated event still makes a record, with zero amounts and not billable.
    const Figures amount = repeats(*pair, limit, total.has_value()) ? Figures{} : amount_of(total, last);
    // Each figure keeps its own maximum, so totals that fall do not lower the mark. With input
    // totals of 100, 80 and 130 and no last-turn figures, the events add 100, 0 and 30.
    if (total)
      highest_ = highest_ ? Figures{std::max(highest_->input, total->input),
                                    std::max(highest_->cached, total->cached),
                                    std::max(highest_->output, total->output)}
                          : *total;
    Record record;
    record.pair = *pair;
    record.model = model_;
    record.timestamp = owned(entry["timestamp"].string());
    record.line = line;
    record.input = saturating_cast<std::uint32_t>(amount.input);
    record.output = saturating_cast<std::uint32_t>(amount.output);
    // Cached tokens are held to at most the input: an input of 0 with 50 cached is stored as 0 and
    // 0.
    record.cached = std::min(saturating_cast<std::uint32_t>(amount.cached), record.input);
    record.billable = record.input != 0 || record.output != 0;
    // The ordinal is raised before it is stored, so the first billable record gets 1, and a record
    // that is not billable carries the number of the billable one before it. At the largest value
    // it stays put instead of wrapping to 0.
    if (record.billable && ordinal_ != 0xffffffffu) ++ordinal_;
    record.ordinal = ordinal_;
    return record;
  }

 private:
  /// Whether an event with totals repeats the one before under its rate limit (or the one before at all,
  /// where that limit had none); an event without totals never does.
  bool repeats(const UsagePair& pair, const std::optional<std::string>& limit, bool has_total) {
    bool repeat = false;
    if (has_total) {
      // The comparison has to be done before the new pair is stored, since `stored` may refer to
      // the very entry that is overwritten. If limit B has no entry yet and its first event equals
      // the one just seen under limit A, it counts as a repeat.
      const auto stored = previous_by_limit_.find(limit);
      repeat = stored != previous_by_limit_.end() ? stored->second == pair : previous_ && *previous_ == pair;
      previous_by_limit_[limit] = pair;
    }
    // Events without totals are remembered here too, but not under their limit.
    previous_ = pair;
    return repeat;
  }

  /// What an event adds: its last turn's figures, or else what its totals grew by since the highest.
  Figures amount_of(const std::optional<Figures>& total, const std::optional<Figures>& last) const {
    // Last-turn figures win outright, even if the totals grew by another amount. Without them
    // `total` must be set, which `count` ensures by dropping events that have neither.
    if (last) return *last;
    if (!highest_) return *total;
    // The figures are unsigned, so a total below the mark has to give 0 rather than wrap to a huge
    // number.
    const auto grow = [](std::uint64_t now, std::uint64_t before) { return now > before ? now - before : 0; };
    return {grow(total->input, highest_->input), grow(total->cached, highest_->cached),
            grow(total->output, highest_->output)};
  }

  std::string model_ = "unknown";
  std::optional<UsagePair> previous_;
  std::map<std::optional<std::string>, UsagePair> previous_by_limit_;
  std::optional<Figures> highest_;
  std::uint32_t ordinal_ = 0;
};

}  // namespace

// A file that cannot be opened or read fails as a whole, while a line that cannot be used is
// skipped and reading goes on. Lines are taken in file order because the model, the repeats and
// the highest totals all depend on what came before.
Result<Rollout> read_rollout(const Path& path) {
  LineReader reader(path);
  if (!reader.is_open())
    return fail(AppError::config(fmt::format("无法打开文件: {}", reader.open_error().message())));
  Rollout rollout;
  TokenCount counted;
  std::optional<std::string> line;
  while (reader.next(line)) {
    // Blank and skipped lines are counted too, so a record's `line` is its place in the file,
    // starting at 1.
    const std::int64_t number = ++rollout.lines;
    // A last line still being written is not counted, so that it is read again once whole.
    if (!reader.last_line_complete() && (!line || !parse_json(*line))) {
      --rollout.lines;
      continue;
    }
    if (!line || is_blank(*line)) continue;
    const std::string_view text = *line;
    // A plain text search spares the cost of parsing lines that cannot matter. It only narrows the
    // choice; the parsed `type` below decides.
    const bool event = text.find("\"event_msg\"") != std::string_view::npos;
    if (event ? text.find("\"token_count\"") == std::string_view::npos
              : text.find("\"turn_context\"") == std::string_view::npos &&
                    text.find("\"session_meta\"") == std::string_view::npos)
      continue;
    const auto value = parse_json(text);
    if (!value || !value->is_object()) continue;
    const JsonView entry(*value);
    const std::string_view type = entry["type"].text();
    const JsonView payload = entry["payload"];
    if (type == "turn_context") {
      if (payload.is_object())
        counted.name_model(payload["model"].exists() ? payload["model"] : payload["info"]["model"]);
    } else if (type == "session_meta") {
      // The first session line alone sets the root id and the parent; later ones are ignored.
      if (!rollout.has_meta) read_session_meta(entry, path, rollout);
    } else if (type == "event_msg") {
      if (auto record = counted.count(entry, payload, number)) rollout.records.push_back(std::move(*record));
    }
  }
  // A read error discards the records gathered so far, so that a part of a rollout is not taken
  // for the whole.
  if (reader.error())
    return fail(AppError::config(fmt::format("无法读取文件: {}", reader.error().message())));
  return rollout;
}

}  // namespace quilvane::codex_usage
