#include "tools/pi/usage_import.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.h"
#include "base/decimal.h"
#include "base/json.h"
#include "base/log.h"
#include "base/saturating.h"
#include "base/text.h"
#include "base/time.h"
#include "platform/files.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "tools/pi/sessions.h"
#include "tools/session_scan.h"
#include "usage/session_import.h"

namespace quilvane {
namespace {

constexpr std::uint64_t kSizeLimit = 134217728;
constexpr std::uint64_t kLineLimit = 500001;
constexpr std::uint64_t kTailSize = 4096;
constexpr std::size_t kBlockSize = 8192;
constexpr std::string_view kSource = "pi_session";
constexpr std::string_view kNoProvider = "_pi_session";
constexpr std::int64_t kFirstMillis = -62167219200000;
constexpr std::int64_t kEndMillis = 253402300800000;
constexpr std::int64_t kFirstSecond = -62167219200;
constexpr std::int64_t kLastSecond = 253402300799;

AppError file_error(std::string_view format, int code) {
  return AppError::config(fmt::format(fmt::runtime(format), std::strerror(code)));
}

/// A session file, opened without waiting and only when it is a regular file; a link is not followed.
Result<ReadableFile> open_session_file(const Path& path) {
  return ReadableFile::open(path, ReadableFile::Links::Refuse);
}

/// Exactly `count` bytes from `offset`; a short file is an error.
bool read_exactly(int descriptor, std::uint64_t offset, std::string& out, std::size_t count, int& code) {
  out.assign(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    const ssize_t got = pread(descriptor, out.data() + done, count - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      code = got < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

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

/// Integers in plain decimal, other numbers in the shortest form that reads back as the same double.
std::string number_text(const Json& number) {
  if (number.is_int64()) return std::to_string(number.get_int64());
  if (number.is_uint64()) return std::to_string(number.get_uint64());
  char buffer[64];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, number.get_double()).ptr;
  return std::string(buffer, end);
}

void Digest::value(const Json& json) {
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
      count_field(json.get_array().size());
      for (const Json& item : json.get_array()) value(item);
      return;
    case boost::json::kind::object: {
      field("object");
      const JsonObject& object = json.get_object();
      count_field(object.size());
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

std::uint32_t pi_tail_fingerprint(std::string_view tail) {
  Digest digest;
  digest.field("pi-session-tail-v1");
  digest.field(tail);
  return digest.first_four();
}

// What the last run saw of a file, packed into the cursor row's `last_synced_at`: the marker 101 in the top
// three bits, whether the file ended with a line feed, its size (28 bits) and its tail fingerprint.

struct TailState {
  bool newline = false;
  std::uint64_t size = 0;
  std::uint32_t fingerprint = 0;
};

std::int64_t pack_tail_state(const TailState& state) {
  const std::uint64_t packed = std::uint64_t{5} << 61 | std::uint64_t{state.newline} << 60 |
                               (state.size & 0x0fffffff) << 32 | state.fingerprint;
  return static_cast<std::int64_t>(packed);
}

std::optional<TailState> stored_tail_state(const SessionSyncCursor& cursor) {
  const auto packed = static_cast<std::uint64_t>(cursor.last_synced_at);
  const std::uint64_t size = packed >> 32 & 0x0fffffff;
  if (packed >> 61 != 5 || size > kSizeLimit || cursor.last_line_offset < 0 ||
      static_cast<std::uint64_t>(cursor.last_line_offset) > kLineLimit)
    return std::nullopt;
  return TailState{(packed >> 60 & 1) != 0, size, static_cast<std::uint32_t>(packed)};
}

/// Whether the bytes before `size` are still those the last run ended on.
Result<bool> verify_pi_append_boundary(const Path& path, std::uint64_t size, std::uint32_t fingerprint) {
  const auto file = open_session_file(path);
  if (!file) return fail(file_error("无法打开 Pi 会话文件: {}", file.error().os_error().value()));
  const std::uint64_t count = std::min(size, kTailSize);
  std::string bytes;
  int code = 0;
  if (!read_exactly(file->descriptor(), size - count, bytes, count, code))
    return fail(file_error("无法校验 Pi 会话追加边界: {}", code));
  return pi_tail_fingerprint(bytes) == fingerprint;
}

// Readings of the entries' values.

std::uint32_t token_count(JsonView usage, std::string_view key) {
  const auto number = usage[key].u64();
  return number ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*number, 0xffffffffu)) : 0;
}

/// "1.5e-3": a plain decimal, then a power of ten.
std::optional<Decimal> parse_scientific(std::string_view text) {
  const std::size_t at = text.find_first_of("eE");
  if (at == std::string_view::npos) return std::nullopt;
  const auto mantissa = Decimal::parse(text.substr(0, at));
  std::string_view exponent_text = text.substr(at + 1);
  const bool negative = exponent_text.starts_with('-');
  if (negative || exponent_text.starts_with('+')) exponent_text.remove_prefix(1);
  if (!mantissa || exponent_text.empty() || !std::ranges::all_of(exponent_text, is_ascii_digit))
    return std::nullopt;
  int exponent = 0;
  for (const char digit : exponent_text) exponent = std::min(exponent * 10 + (digit - '0'), 1000);
  if (mantissa->is_zero()) return Decimal();
  if (negative) {
    // Far below the smallest place a decimal keeps.
    if (exponent > 60) return Decimal();
    return mantissa->divided_by_power_of_ten(exponent);
  }
  Decimal result = *mantissa;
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
  std::optional<Decimal> amount = Decimal::parse(*text);
  if (!amount) amount = parse_scientific(*text);
  if (!amount || amount->is_negative()) return Decimal();
  return *amount;
}

std::optional<std::string_view> trimmed_text(JsonView value) {
  const auto text = value.string();
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::optional<std::string> bounded_text(JsonView value) {
  const auto text = trimmed_text(value);
  if (!text) return std::nullopt;
  return std::string(take_bytes(*text, 512));
}

/// Unix milliseconds from an RFC 3339 text or an integer (seconds up to 10^11, milliseconds beyond), within
/// the years 0000 to 9999.
std::optional<std::int64_t> time_value_ms(JsonView value) {
  std::optional<std::int64_t> millis;
  if (const auto text = value.string()) {
    if (const auto time = parse_rfc3339(*text)) millis = to_unix_millis(*time);
  } else if (const auto number = value.i64()) {
    millis = *number >= -100000000000 && *number <= 100000000000 ? *number * 1000 : *number;
  }
  if (!millis || *millis < kFirstMillis || *millis >= kEndMillis) return std::nullopt;
  return millis;
}

enum class Kind { Assistant, ToolResult, Compaction, BranchSummary };

std::string_view kind_label(Kind kind) {
  switch (kind) {
    case Kind::Assistant: return "assistant";
    case Kind::ToolResult: return "tool_result";
    case Kind::Compaction: return "compaction";
    case Kind::BranchSummary: return "branch_summary";
  }
  return "";
}

std::optional<Kind> entry_kind(JsonView entry, std::string_view type) {
  if (type == "message") {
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

struct Amounts {
  Decimal input, output, cache_read, cache_write, total;
};

/// What the tool says the call cost, when that is above zero; a zero total stands for the sum of the parts.
std::optional<UsageCost> session_cost_if_positive(const Amounts& amounts) {
  const Decimal sum = amounts.input + amounts.output + amounts.cache_read + amounts.cache_write;
  const Decimal total = amounts.total > Decimal() ? amounts.total : sum;
  if (!(total > Decimal())) return std::nullopt;
  return UsageCost{amounts.input, amounts.output, amounts.cache_read, amounts.cache_write, total};
}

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

constexpr std::string_view kMessageKeys[] = {"provider",   "model",    "responseModel", "responseId",  "api",
                                             "toolCallId", "toolName", "stopReason",    "errorMessage"};

/// What an entry says, digested, so that one entry written again under another id is the same request: its
/// kind, times, the message's keys and content (or the summary) and its usage.
std::string semantic_digest(JsonView entry, Kind kind, bool is_message, JsonView message, JsonView usage) {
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
  semantic.value(*usage.get());
  return "pi_session_semantic:" + semantic.hex();
}

/// An assistant message that stopped on an error or was aborted is a failed request, with its reason.
void read_failure(JsonView message, Candidate& candidate) {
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

Candidate read_candidate(JsonView entry, Kind kind, std::int64_t fallback_seconds) {
  const bool is_message = kind == Kind::Assistant || kind == Kind::ToolResult;
  const JsonView message = is_message ? entry["message"] : JsonView();
  const JsonView usage = is_message ? message["usage"] : entry["usage"];
  Candidate candidate;

  if (is_message) {
    candidate.provider = bounded_text(message["provider"]).value_or(std::string(kNoProvider));
    candidate.request_model = bounded_text(message["model"]).value_or("unknown");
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

  std::optional<std::int64_t> millis = time_value_ms(entry["timestamp"]);
  if (!millis && is_message) millis = time_value_ms(message["timestamp"]);
  candidate.created_at = std::clamp(millis ? *millis / 1000 : fallback_seconds, kFirstSecond, kLastSecond);
  if (kind == Kind::Assistant) read_failure(message, candidate);
  candidate.semantic_id = semantic_digest(entry, kind, is_message, message, usage);

  if (const auto id = trimmed_text(entry["id"])) {
    Digest request;
    request.field("pi-session-request-v3");
    request.field(kind_label(kind));
    request.field(*id);
    if (const JsonView stamp = entry["timestamp"]; stamp.exists()) request.value(*stamp.get());
    candidate.request_id = "pi_session:" + request.hex();
    candidate.has_entry_id = true;
  } else {
    candidate.request_id = candidate.semantic_id;
  }
  return candidate;
}

bool worth_a_row(const Candidate& candidate, Kind kind) {
  const TokenCounts& t = candidate.tokens;
  return t.input > 0 || t.output > 0 || t.cache_read > 0 || t.cache_creation > 0 ||
         session_cost_if_positive(candidate.amounts) ||
         (kind == Kind::Assistant && (candidate.status == 499 || candidate.status == 500));
}

/// Lines of an open file in blocks of 8,192 bytes, each with its line feed when it has one.
class LineBlocks {
 public:
  explicit LineBlocks(int descriptor) : descriptor_(descriptor) {}

  /// The next line, cut short once it is longer than `budget`; empty at the end of the file. A failure
  /// gives the error code.
  bool next(std::string& line, std::uint64_t budget, int& code) {
    line.clear();
    for (;;) {
      const std::string_view rest = std::string_view(buffer_).substr(position_);
      const std::size_t end = rest.find('\n');
      if (end != std::string_view::npos) {
        line.append(rest.substr(0, end + 1));
        position_ += end + 1;
        return true;
      }
      line.append(rest);
      position_ = buffer_.size();
      if (line.size() > budget) return true;
      buffer_.resize(kBlockSize);
      ssize_t got = 0;
      do {
        got = read(descriptor_, buffer_.data(), kBlockSize);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        code = errno;
        buffer_.clear();
        position_ = 0;
        return false;
      }
      buffer_.resize(static_cast<std::size_t>(got));
      position_ = 0;
      if (got == 0) return true;
    }
  }

  /// Goes on from `offset`, forgetting what was buffered.
  bool seek(std::uint64_t offset, int& code) {
    buffer_.clear();
    position_ = 0;
    if (lseek(descriptor_, static_cast<off_t>(offset), SEEK_SET) < 0) {
      code = errno;
      return false;
    }
    return true;
  }

 private:
  int descriptor_;
  std::string buffer_;
  std::size_t position_ = 0;
};

struct Resume {
  std::uint64_t size = 0;
  std::uint64_t lines = 0;
};

struct FileRead {
  std::string session_id;
  std::vector<Candidate> candidates;
  std::uint64_t lines = 0;
  /// Reading stopped at a last line still being written.
  bool deferred = false;
};

Result<FileRead> read_entries(const Path& path, std::uint64_t size, std::int64_t modified,
                              const std::optional<Resume>& resume) {
  const auto file = open_session_file(path);
  if (!file) return fail(file_error("无法打开 Pi 会话文件: {}", file.error().os_error().value()));
  LineBlocks reader(file->descriptor());
  const std::uint64_t resume_lines = resume ? resume->lines : 0;
  std::uint64_t consumed = 0;
  bool header = false;
  std::int64_t fallback_seconds = modified / 1000000000;
  FileRead read;
  std::string raw;
  int code = 0;
  for (;;) {
    // Whatever was added after the size was taken is left for the next run.
    if (consumed >= size) {
      if (!header) return fail(AppError::config("Pi 会话没有有效 header"));
      break;
    }
    if (!reader.next(raw, kSizeLimit - consumed, code))
      return fail(file_error("无法读取 Pi 会话文件: {}", code));
    if (raw.empty()) return fail(AppError::config("Pi 会话文件在读取期间被截断"));
    consumed = saturating_add<std::uint64_t>(consumed, raw.size());
    if (consumed > kSizeLimit) return fail(AppError::config("Pi 会话文件读取时超过安全上限"));
    const std::string_view text = trim(raw);
    std::optional<Json> value;
    if (!text.empty())
      if (auto parsed = parse_json(text)) value = std::move(*parsed);
    read.lines = saturating_add<std::uint64_t>(read.lines, 1);
    if (read.lines > kLineLimit)
      return fail(AppError::config(fmt::format("Pi 会话超过 {} 条 entry 安全上限", kLineLimit - 1)));
    if (header && read.lines <= resume_lines) continue;
    if (!value) {
      if (raw.ends_with('\n')) continue;
      read.deferred = true;
      break;
    }
    const JsonView entry(*value);
    if (!header) {
      if (!entry.is_object() || entry["type"] != "session")
        return fail(AppError::config("Pi 会话的首条有效 JSON 不是 session header"));
      const auto id = entry["id"].string();
      if (!id || !is_valid_session_id(*id)) return fail(AppError::config("Pi 会话 header 缺少 id"));
      read.session_id = std::string(*id);
      if (const auto start = time_value_ms(entry["timestamp"])) fallback_seconds = *start / 1000;
      header = true;
      if (resume && resume->size >= consumed) {
        if (!reader.seek(resume->size, code)) return fail(file_error("无法定位 Pi 会话增量边界: {}", code));
        consumed = resume->size;
        read.lines = resume->lines;
      }
      continue;
    }
    const auto type = entry["type"].string();
    if (!entry.is_object() || !type) continue;
    const auto kind = entry_kind(entry, *type);
    if (!kind) continue;
    Candidate candidate = read_candidate(entry, *kind, fallback_seconds);
    if (worth_a_row(candidate, *kind)) read.candidates.push_back(std::move(candidate));
  }
  return read;
}

AppError store_error(std::string_view format, const AppError& cause) {
  return AppError::database(fmt::format(fmt::runtime(format), cause));
}

Result<bool> ledger_knows(sql::Connection& connection, std::string_view sql, std::string_view id) {
  const auto known = connection.query_integer(sql, kSource, id);
  if (!known) return fail(store_error("查询 Pi 用量去重账本失败: {}", known.error()));
  return known->value_or(0) != 0;
}

/// Writes the file's rows, its ledger entries and its cursor in one transaction; any failure leaves none of
/// them.
Result<SessionSyncResult> store_file(Database& database, const std::string& key, std::int64_t modified,
                                     const TailState& tail, const FileRead& read) {
  auto lock = database.lock();
  sql::Connection& connection = lock.connection();
  auto transaction = sql::Transaction::begin(connection);
  if (!transaction) return fail(store_error("启动 Pi 用量导入事务失败: {}", transaction.error()));
  SessionSyncResult counts;
  for (const Candidate& candidate : read.candidates) {
    if (TRY(ledger_knows(connection,
                         "SELECT EXISTS(SELECT 1 FROM session_usage_dedup WHERE data_source = ?1 AND "
                         "request_id = ?2)",
                         candidate.request_id))) {
      ++counts.skipped;
      continue;
    }
    // An entry with an id of its own is a copy of an id-less entry with the same content; one without is a
    // copy of any entry with the same content.
    const std::string_view semantic_query =
        candidate.has_entry_id ? "SELECT EXISTS(SELECT 1 FROM session_usage_dedup WHERE data_source = ?1 AND "
                                 "semantic_id = ?2 AND has_entry_id = 0)"
                               : "SELECT EXISTS(SELECT 1 FROM session_usage_dedup WHERE data_source = ?1 AND "
                                 "semantic_id = ?2)";
    if (TRY(ledger_knows(connection, semantic_query, candidate.semantic_id))) {
      ++counts.skipped;
      continue;
    }
    // Pi through the proxy: the proxy's row of the call stands.
    SessionUsageRow call;
    call.request_id = candidate.request_id;
    call.app_type = "pi";
    call.model = candidate.model;
    call.tokens = candidate.tokens;
    call.created_at = candidate.created_at;
    if (TRY(proxy_twin_exists(connection, call))) {
      ++counts.skipped;
      continue;
    }
    const auto recorded = connection.execute(
        "INSERT OR IGNORE INTO session_usage_dedup (data_source, request_id, semantic_id, has_entry_id) "
        "VALUES (?1, ?2, ?3, ?4)",
        kSource, candidate.request_id, candidate.semantic_id, candidate.has_entry_id ? 1 : 0);
    if (!recorded) return fail(store_error("写入 Pi 用量去重账本失败: {}", recorded.error()));

    UsageCost cost;
    if (const auto reported = session_cost_if_positive(candidate.amounts))
      cost = *reported;
    else if (const auto prices = lookup_model_prices(connection, candidate.model))
      cost = calculate_usage_cost(candidate.tokens, *prices, Decimal(1), false);
    const auto inserted = connection.execute(
        "INSERT OR IGNORE INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
        "pricing_model, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
        "input_token_semantics, input_cost_usd, output_cost_usd, cache_read_cost_usd, "
        "cache_creation_cost_usd, total_cost_usd, latency_ms, first_token_ms, status_code, error_message, "
        "session_id, provider_type, is_streaming, cost_multiplier, created_at, data_source) VALUES (?1, ?2, "
        "'pi', ?3, ?4, ?3, ?5, ?6, ?7, ?8, 2, ?9, ?10, ?11, ?12, ?13, 0, NULL, ?14, ?15, ?16, ?17, 1, '1.0', "
        "?18, ?17)",
        candidate.request_id, candidate.provider, candidate.model, candidate.request_model,
        candidate.tokens.input, candidate.tokens.output, candidate.tokens.cache_read,
        candidate.tokens.cache_creation, cost.input_cost.to_string(), cost.output_cost.to_string(),
        cost.cache_read_cost.to_string(), cost.cache_creation_cost.to_string(), cost.total_cost.to_string(),
        candidate.status, candidate.error_message, read.session_id, kSource, candidate.created_at);
    if (!inserted) return fail(store_error("插入 Pi 会话用量失败: {}", inserted.error()));
    ++(*inserted > 0 ? counts.imported : counts.skipped);
  }

  TRY(upsert_session_sync_cursor(connection, key, modified, static_cast<std::int64_t>(read.lines)));
  const auto state = connection.execute(
      "UPDATE session_log_sync SET last_synced_at = ?2 WHERE file_path = ?1", key, pack_tail_state(tail));
  if (!state) return fail(store_error("更新 Pi 会话同步状态失败: {}", state.error()));
  if (auto committed = transaction->commit(); !committed)
    return fail(store_error("提交 Pi 用量导入事务失败: {}", committed.error()));
  if (read.deferred) counts.deferred_files = 1;
  return counts;
}

/// One file's counts; an unchanged file gives none.
Result<SessionSyncResult> import_file(Database& database, const Path& path,
                                      const SessionSyncCursors& cursors) {
  struct stat status{};
  if (lstat(path.c_str(), &status) != 0) return fail(file_error("无法读取 Pi 会话文件元数据: {}", errno));
  if (!S_ISREG(status.st_mode) || path.extension() != ".jsonl")
    return fail(AppError::config("Pi 会话路径不是普通 JSONL 文件"));
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::int64_t modified = 0;
  if (status.st_mtim.tv_sec >= 0) {
    constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
    const auto seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    modified = seconds > (limit - status.st_mtim.tv_nsec) / 1000000000
                   ? limit
                   : seconds * 1000000000 + status.st_mtim.tv_nsec;
  }
  if (size > kSizeLimit)
    return fail(AppError::config(fmt::format("Pi 会话文件超过 {} 字节安全上限", kSizeLimit)));

  TailState tail{false, size, 0};
  {
    std::string bytes;
    if (size > 0) {
      const auto file = open_session_file(path);
      if (!file) return fail(file_error("无法打开 Pi 会话文件: {}", file.error().os_error().value()));
      const std::uint64_t count = std::min(size, kTailSize);
      int code = 0;
      if (!read_exactly(file->descriptor(), size - count, bytes, count, code))
        return fail(file_error("无法读取 Pi 会话文件尾部: {}", code));
    }
    tail.newline = !bytes.empty() && bytes.back() == '\n';
    tail.fingerprint = pi_tail_fingerprint(bytes);
  }

  const std::string key = path_text(path);
  std::optional<Resume> resume;
  const SessionSyncCursor* cursor = find_cursor(cursors, key);
  if (const auto stored = cursor ? stored_tail_state(*cursor) : std::nullopt) {
    if (stored->fingerprint == tail.fingerprint && stored->newline == tail.newline && stored->size == size &&
        cursor->last_modified == modified)
      return SessionSyncResult{};
    // Grown after a run that ended on a line feed: read on from there if the bytes before it are the same.
    if (stored->newline && stored->size < size &&
        TRY(verify_pi_append_boundary(path, stored->size, stored->fingerprint)))
      resume = Resume{stored->size, static_cast<std::uint64_t>(cursor->last_line_offset)};
  }
  const FileRead read = TRY(read_entries(path, size, modified, resume));
  return store_file(database, key, modified, tail, read);
}

}  // namespace

SessionSyncResult import_pi_session_usage(Database& database, const std::vector<Path>& files) {
  SessionSyncResult total;
  total.files_scanned = saturating_cast<std::uint32_t>(files.size());
  auto cursors = [&] {
    auto lock = database.lock();
    return load_session_sync_cursors(lock.connection());
  }();
  if (!cursors) {
    total.errors.push_back(fmt::format("预取同步游标失败: {}", cursors.error()));
    return total;
  }
  for (const Path& path : files) {
    auto counts = import_file(database, path, *cursors);
    if (!counts) {
      const std::string message = fmt::format("{}: {}", path, counts.error());
      log::warn("[PI-SYNC] 会话文件解析失败: {}", message);
      total.errors.push_back(message);
      continue;
    }
    counts->files_scanned = 0;
    total.merge(*counts);
  }
  if (total.imported > 0)
    log::info("[PI-SYNC] 同步完成: 导入 {} 条, 跳过 {} 条, 扫描 {} 个文件", total.imported, total.skipped,
              total.files_scanned);
  return total;
}

Result<SessionSyncResult> PiUsageImporter::import(Database& database) const {
  const PiRootOutcome outcome = resolve_pi_session_root();
  if (const auto* relative = std::get_if<PiRequiresProjectContext>(&outcome))
    return fail(AppError::config(fmt::format(
        "无法发现 Pi 会话: Pi sessionDir '{}' requires a project cwd and cannot be globally enumerated",
        relative->configured_path)));
  if (const auto* unavailable = std::get_if<PiUnavailable>(&outcome))
    return fail(AppError::config(fmt::format("无法发现 Pi 会话: {}", unavailable->reason)));
  const PiSessionRoot& root = std::get<PiSessionRoot>(outcome);
  std::vector<Path> files;
  collect_session_files(root.directory, root.layout == PiLayout::Nested, false, files);
  std::ranges::sort(files);
  return import_pi_session_usage(database, files);
}

}  // namespace quilvane
