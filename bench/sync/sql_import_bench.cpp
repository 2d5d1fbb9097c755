// The SQL import of a large export: each statement checked by the authorizer within the time budget, against
// the same text run unchecked in one batch into an empty database, in the same run. The ratio is what the
// checks cost. QUILVANE_BENCH_QUICK=1 cuts the rows to a twentieth.
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/left_undone.h"
#include "store/database.h"
#include "support/bench_home.h"
#include "sync/sql_export.h"
#include "sync/sql_import.h"

namespace quilvane {
namespace {

using bench::Home;
using bench::scaled;

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_ImportLargeExport(benchmark::State& state) {
  Home home;
  auto database = Database::open(home.path / ".quilvane");
  if (!database) {
    state.SkipWithError("no database");
    return;
  }
  const int rows = scaled(100'000);
  {
    auto lock = (*database)->lock();
    (void)lock->execute_batch("BEGIN");
    for (int i = 0; i < rows; ++i) {
      (void)lock->execute(
          "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, "
          "status_code, "
          "created_at, input_tokens, output_tokens) VALUES (?1, 'p', 'claude', 'claude-sonnet-4-5', 120, "
          "200, ?2, "
          "1000, 200)",
          fmt::format("request-{:08}", i), 1700000000 + i);
    }
    (void)lock->execute_batch("COMMIT");
  }
  const std::string text = export_sql_snapshot(**database).value_or("");
  double checked = 0, unchecked = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    LeftUndone undone;
    if (!import_sql_text(**database, text, undone)) state.SkipWithError("the import failed");
    checked = milliseconds_since(start);

    const Path plain = home.path / "plain.db";
    std::filesystem::remove(plain);
    auto connection = sql::Connection::open(plain);
    start = std::chrono::steady_clock::now();
    if (!connection || !connection->execute_batch(text)) state.SkipWithError("the plain run failed");
    unchecked = milliseconds_since(start);
  }
  state.counters["rows"] = rows;
  state.counters["MB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["checked_import_ms"] = checked;
  state.counters["plain_batch_ms"] = unchecked;
  state.counters["checked_over_plain"] = unchecked > 0 ? checked / unchecked : 0;
}
BENCHMARK(BM_ImportLargeExport)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quilvane
