// One row of the request log per forwarded request: the usage and cost of an answered request, or the error
// of a failed one. The proxy hands a `UsageRecord` to the `UsageLog`, which leaves it to the database's
// writer, so that neither the answer nor the next request waits for the database; the readers of the log
// wait for what is still on its way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/decimal.h"
#include "base/record.h"
#include "base/result.h"
#include "base/told.h"
#include "model/app_type.h"
#include "usage/pricing.h"

namespace quilvane {

class Database;

/// What an answer's usage says.
struct TokenUsage {
  std::optional<std::string> model;
  std::optional<std::string> response_id;
  TokenCounts tokens;

  bool all_zero() const {
    return tokens.input == 0 && tokens.output == 0 && tokens.cache_read == 0 && tokens.cache_creation == 0;
  }
};

/// One forwarded request, answered or failed.
struct UsageRecord {
  std::string provider_id;
  AppType app{};
  /// The model the answer named, else the model sent upstream, else the one asked for.
  std::string model;
  std::string request_model;
  /// The model sent upstream; the request model when the forwarder reported none.
  std::string upstream_model;
  std::string session_id;
  TokenUsage usage;
  std::uint64_t latency_ms = 0;
  std::optional<std::uint64_t> first_token_ms;
  /// From the request's arrival to the end of its answer.
  std::optional<std::uint64_t> duration_ms;
  unsigned status = 0;
  bool streaming = false;
  /// Set for a failed request. A failure that used no tokens has no cost; one that did (a stream cut after
  /// its usage came, a client that left) keeps the tokens and cost that were used so far.
  std::optional<std::string> error;
  /// What the proxy judged of the failure, where it judged it, for the window to word.
  std::optional<FailureTold> error_told;
};

/// The provider's own multiplier and pricing mode when valid, else the app's defaults, else 1 and
/// "response".
struct CostSettings {
  Decimal multiplier = Decimal(1);
  std::string pricing_mode = "response";
};
CostSettings resolve_cost_settings(Database& database, std::string_view provider_id, AppType app);

/// What a tool's own log of the same call is matched by: "session:" and the answer's id (scoped by app and
/// provider for apps other than Claude's), failed or not; none when the answer has no id. It is kept beside
/// the row, never as its key: a provider that repeats its ids must not fold two requests into one row.
std::optional<std::string> usage_upstream_id(const UsageRecord& record);

/// Prices the record and inserts its row at once, under a fresh request id.
Result<> write_usage_row(Database& database, const UsageRecord& record);

/// Writes records through the database's writer, in the order they came, many to a transaction.
class UsagePricingCache;

class UsageLog {
 public:
  /// `enabled`: whether usage rows are written at all; failed requests are written regardless, with what
  /// they used.
  UsageLog(Database& database, std::function<bool()> enabled);
  ~UsageLog();
  UsageLog(const UsageLog&) = delete;
  UsageLog& operator=(const UsageLog&) = delete;

  /// Returns at once.
  void submit(UsageRecord record);
  /// Blocks until everything submitted so far is written: for tests and for shutdown.
  void flush();

  Database& database() { return database_; }

 private:
  Database& database_;
  std::function<bool()> enabled_;
  std::shared_ptr<UsagePricingCache> pricing_;
};

/// Whether the usage of requests reaches the database: not while a full disk keeps rows in memory, which go
/// in once there is room again. Rows beyond what memory holds are lost, and counted.
struct UsageRecordingStatus {
  bool recording = true;
  std::uint64_t held_rows = 0;
  std::uint64_t lost_rows = 0;
  std::optional<std::string> error;
  std::optional<std::int64_t> since;

  static constexpr auto fields =
      record("UsageRecordingStatus", required("recording", &UsageRecordingStatus::recording),
             required("heldRows", &UsageRecordingStatus::held_rows),
             required("lostRows", &UsageRecordingStatus::lost_rows),
             optional("error", &UsageRecordingStatus::error).omit_none(),
             optional("since", &UsageRecordingStatus::since).omit_none());
};
UsageRecordingStatus usage_recording_status(Database& database);

}  // namespace quilvane
