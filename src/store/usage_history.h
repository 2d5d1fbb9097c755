// Stream-check results and request logs, and their trimming by age.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"
#include "model/app_type.h"
#include "store/database.h"

namespace quilvane {

/// The settings of a stream health check.
struct StreamCheckConfig {
  std::uint64_t timeout_secs = 8;
  std::uint32_t max_retries = 1;
  std::uint64_t degraded_threshold_ms = 6000;

  bool operator==(const StreamCheckConfig&) const = default;

  static constexpr auto fields =
      record("StreamCheckConfig", required("timeoutSecs", &StreamCheckConfig::timeout_secs),
             required("maxRetries", &StreamCheckConfig::max_retries),
             required("degradedThresholdMs", &StreamCheckConfig::degraded_threshold_ms));
};

/// One stream health check as it is logged.
struct StreamCheckLogEntry {
  std::string status;  ///< "operational", "degraded" or "failed".
  bool success = false;
  std::string message;
  std::optional<std::uint64_t> response_time_ms;
  std::optional<std::uint16_t> http_status;
  std::string model_used;
  std::int64_t tested_at = 0;  ///< Unix seconds.
  std::uint32_t retry_count = 0;
};

Result<std::int64_t> insert_stream_check_log(Database& database, std::string_view provider_id,
                                             std::string_view provider_name, AppType app,
                                             const StreamCheckLogEntry& entry);
Result<StreamCheckConfig> load_stream_check_config(Database& database);
Result<> save_stream_check_config(Database& database, const StreamCheckConfig& config);

/// Deletes checks older than `days`; gives how many went.
Result<std::uint64_t> prune_stream_check_logs(Database& database, std::uint64_t days);

/// Sums request logs from before the local midnight `days` ago into daily rows and deletes them, all or
/// nothing. Gives how many request rows went.
Result<std::uint64_t> rollup_and_prune(Database& database, std::uint64_t days);

/// The local midnight that starts the day after "now minus `days`", as Unix seconds.
Result<std::int64_t> rollup_cutoff(std::int64_t now_seconds, std::uint64_t days);

/// SQL: the input tokens of request row `alias` without the cached ones, whatever the app counted.
std::string fresh_input_tokens_sql(std::string_view alias);
/// A row imported from a tool's session log, as SQL expressions: columns of a row or bound parameters.
struct SessionRowSql {
  std::string request_id, app_type, model, input, output, cache_read, cache_creation, created_at;
};
/// SQL: whether proxy row `p` recorded the call of the session row `row`, whatever its status: a call that
/// failed was still made. What identifies the call decides, never the counts alone: the answer's id the
/// proxy row kept beside it, which is a Claude Code entry's own (the only match for such an entry where the
/// row kept one); else the same counts within ten minutes, under the model the client asked for or the one
/// that answered. OpenCode and Pi reach the proxy by the other tools' routes, so their calls match a row of
/// any, and they count their input without the cached tokens, as a row of a route whose format counts them
/// in does not.
std::string proxy_twin_condition_sql(std::string_view p, const SessionRowSql& row);
/// SQL, for alias `l`: false for a row imported from a session log that repeats a request the proxy logged.
std::string session_dedup_condition_sql();

}  // namespace quilvane
