// The check of the database file before the start opens it, on a database of a long-used machine: 300
// providers, 100 MCP servers and 200,000 request-log rows. The whole check against the quick check alone,
// which it adds the configuration tables' full check and the reading of their JSON to.
// QUILVANE_BENCH_QUICK=1 cuts the log rows to a twentieth.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "store/backup.h"
#include "store/database.h"
#include "store/database_file_check.h"
#include "store/sqlite.h"
#include "support/bench_home.h"

namespace quilvane {
namespace {

using bench::Folder;
using bench::scaled;

/// A configuration folder with the database, made once for the whole run.
const Path& database_file() {
  static const Folder folder;
  static const Path file = [] {
    const Path config = folder.path / ".quilvane";
    {
      auto database = Database::open(config);
      if (!database) std::abort();
    }
    auto connection = sql::Connection::open(config / "quilvane.db");
    if (!connection) std::abort();
    std::string script = "BEGIN;";
    for (int i = 0; i < 300; ++i) {
      script += fmt::format(
          "INSERT INTO providers (id, app_type, name, settings_config, meta) VALUES ('p{0}', 'claude', "
          "'p{0}', "
          "'{{\"env\":{{\"ANTHROPIC_AUTH_TOKEN\":\"key-{0}\",\"ANTHROPIC_BASE_URL\":\"https://"
          "p{0}.example\"}}}}', "
          "'{{}}');",
          i);
    }
    for (int i = 0; i < 100; ++i) {
      script += fmt::format(
          "INSERT INTO mcp_servers (id, name, server_config) VALUES ('m{0}', 'm{0}', "
          "'{{\"type\":\"stdio\",\"command\":\"uvx\",\"args\":[\"tool-{0}\"]}}');",
          i);
    }
    for (int i = 0; i < scaled(200000); ++i) {
      script += fmt::format(
          "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, "
          "status_code, "
          "created_at) VALUES ('r{0}', 'p{1}', 'claude', 'claude-sonnet', {2}, 200, {0});",
          i, i % 300, i % 5000);
    }
    script += "COMMIT;";
    if (!connection->execute_batch(script)) std::abort();
    return config / "quilvane.db";
  }();
  return file;
}

void QuickCheckAlone(benchmark::State& state) {
  const Path& file = database_file();
  for (auto _ : state) {
    auto connection = sql::Connection::open(file);
    benchmark::DoNotOptimize(check_database_integrity(*connection).has_value());
  }
}
BENCHMARK(QuickCheckAlone)->Unit(benchmark::kMillisecond);

void StartCheck(benchmark::State& state) {
  const Path& file = database_file();
  for (auto _ : state) {
    const DatabaseFileCheck check = inspect_database_file(file);
    if (check.state != DatabaseFileState::Sound) state.SkipWithError(check.detail.c_str());
  }
}
BENCHMARK(StartCheck)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quilvane
