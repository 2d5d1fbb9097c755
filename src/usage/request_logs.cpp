/*
 * Reads the request log back: filtered pages, a single request, and a provider's spending against
 * its limits. The two log readers select the same columns over the same join, turn each result
 * into a `Row` with `read_row`, and pass it through `recompute_request_cost` before handing it
 * out, so the costs returned need not be the stored ones. `check_provider_limits` instead sums
 * stored costs in SQL, over the log and the daily rollups. All three take the lock through
 * `lock_flushed`, which lets rows still on their way arrive first.
 */
#include "usage/request_logs.h"

#include <charconv>
#include <limits>
#include <map>
#include <variant>

#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "store/sqlite.h"
#include "store/usage_history.h"
#include "usage/cost_backfill.h"
#include "usage/pricing.h"
#include "usage/usage_stats.h"

namespace quilvane {
namespace {

// `read_row` takes these 27 columns by position, 0 to 26, so a column inserted in the middle
// shifts every index after it. The aliases `l` and `p` must be the ones the query and `kJoin` use.
std::string detail_columns() {
  return fmt::format(
      "l.request_id, l.provider_id, {}, l.app_type, l.model, l.request_model, l.cost_multiplier, "
      "l.input_tokens, "
      "l.output_tokens, l.cache_read_tokens, l.cache_creation_tokens, l.input_cost_usd, l.output_cost_usd, "
      "l.cache_read_cost_usd, l.cache_creation_cost_usd, l.total_cost_usd, l.is_streaming, l.latency_ms, "
      "l.first_token_ms, l.duration_ms, l.status_code, l.error_message, l.created_at, l.data_source, "
      "l.pricing_model, l.input_token_semantics, l.error_told",
      provider_display_name_sql("p", "l"));
}

// A left join keeps rows whose provider no longer exists. The app is matched as well, because the
// id alone could pair a row with a provider of another app.
constexpr std::string_view kJoin =
    " LEFT JOIN providers p ON l.provider_id = p.id AND l.app_type = p.app_type";

// `semantics` is needed for the cost recomputation but is not part of the answer, so it travels
// beside the detail.
struct Row {
  RequestLogDetail detail;
  std::int64_t semantics = 0;
};

/// A stored count or time read into the unsigned width the answer gives it: a negative value (a time the
/// writer could not measure is stored as -1) is 0, a larger one the width's largest, never wrapped round.
template <class T>
T saturated(std::int64_t value) {
  // Must come before the cast below, which would turn -1 into a huge number.
  if (value < 0) return 0;
  // For the 16-bit status code, a stored 70000 becomes 65535 where a plain cast would give 4464.
  if (static_cast<std::uint64_t>(value) > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(value);
}

/// An optional time: a negative one is no time at all.
std::optional<std::uint64_t> optional_time(std::optional<std::int64_t> value) {
  // A stored -1 therefore reads as absent here, while `saturated` makes it 0.
  if (!value || *value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

// The first column that cannot be read ends the whole row with its error; no half-filled row is
// returned.
Result<Row> read_row(const sql::Statement& statement) {
  Row row;
  RequestLogDetail& d = row.detail;
  d.request_id = TRY(statement.text(0));
  d.provider_id = TRY(statement.text(1));
  d.provider_name = TRY(statement.optional_text(2));
  d.app_type = TRY(statement.text(3));
  d.model = TRY(statement.text(4));
  d.request_model = TRY(statement.optional_text(5));
  d.cost_multiplier = TRY(statement.optional_text(6)).value_or("1");
  d.input_tokens = saturated<std::uint32_t>(TRY(statement.integer(7)));
  d.output_tokens = saturated<std::uint32_t>(TRY(statement.integer(8)));
  d.cache_read_tokens = saturated<std::uint32_t>(TRY(statement.integer(9)));
  d.cache_creation_tokens = saturated<std::uint32_t>(TRY(statement.integer(10)));
  d.input_cost_usd = TRY(statement.text(11));
  d.output_cost_usd = TRY(statement.text(12));
  d.cache_read_cost_usd = TRY(statement.text(13));
  d.cache_creation_cost_usd = TRY(statement.text(14));
  d.total_cost_usd = TRY(statement.text(15));
  d.is_streaming = TRY(statement.boolean(16));
  d.latency_ms = saturated<std::uint64_t>(TRY(statement.integer(17)));
  d.first_token_ms = optional_time(TRY(statement.optional_integer(18)));
  d.duration_ms = optional_time(TRY(statement.optional_integer(19)));
  d.status_code = saturated<std::uint16_t>(TRY(statement.integer(20)));
  d.error_message = TRY(statement.optional_text(21));
  d.created_at = TRY(statement.integer(22));
  d.data_source = TRY(statement.optional_text(23));
  d.pricing_model = TRY(statement.optional_text(24));
  // A row without this value gets 0, which differs from the 1 and 2 that the proxy's own rows
  // carry.
  row.semantics = TRY(statement.optional_integer(25)).value_or(0);
  d.error_told = told_from_column(TRY(statement.optional_text(26)));
  return row;
}

// The whole text must be a number: "12.5" gives 12.5, while "12.5 USD" and " 12.5" give no limit,
// since `from_chars` skips no leading blanks and the end is checked.
std::optional<double> parse_limit(JsonView value) {
  const auto text = value.string();
  if (!text || text->empty()) return std::nullopt;
  double number = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return number;
}

}  // namespace

Result<PaginatedLogs> get_request_logs(Database& database, const LogFilters& filters, std::uint32_t page,
                                       std::uint32_t page_size) {
  // The deduplication condition is always present, so each filter can be appended with AND without
  // asking whether it is the first.
  std::string where = "WHERE " + session_dedup_condition_sql();
  std::vector<std::variant<std::int64_t, std::string>> parameters;
  // Adds a condition and its value together, which keeps the order of the `?` marks equal to that
  // of `parameters`. The value is bound, never written into the SQL text.
  const auto add = [&](std::string condition, std::variant<std::int64_t, std::string> parameter) {
    where += " AND " + condition;
    parameters.push_back(std::move(parameter));
  };
  if (filters.app_type) add(app_type_group_sql("l.app_type") + " = ?", *filters.app_type);
  if (filters.provider_name) add(provider_display_name_sql("p", "l") + " = ?", *filters.provider_name);
  if (filters.model) add(model_key_sql("l") + " = ?", *filters.model);
  if (filters.status_code) add("l.status_code = ?", static_cast<std::int64_t>(*filters.status_code));
  if (filters.start_date) add("l.created_at >= ?", *filters.start_date);
  if (filters.end_date) add("l.created_at <= ?", *filters.end_date);
  // Returns the last index used, so the page query can go on from there: with two filters set,
  // LIMIT is parameter 3 and OFFSET parameter 4.
  const auto bind_filters = [&](sql::Statement& statement) {
    int index = 0;
    for (const auto& parameter : parameters)
      std::visit([&](const auto& value) { statement.bind(++index, value); }, parameter);
    return index;
  };

  // One lock covers the count, the page and the cost recomputation, so no other holder of it can
  // change the log between the total and the rows.
  auto lock = database.lock_flushed();
  sql::Connection& connection = lock.connection();
  PaginatedLogs logs;
  logs.page = page;
  logs.page_size = page_size;
  {
    // Uses the same join and conditions as the page query, because a provider name filter refers
    // to `p` and the total must count the same rows.
    auto count =
        TRY(connection.prepare(fmt::format("SELECT COUNT(*) FROM proxy_request_logs l{} {}", kJoin, where)));
    bind_filters(count);
    if (TRY(count.step())) logs.total = static_cast<std::uint32_t>(TRY(count.integer(0)));
  }
  auto statement = TRY(connection.prepare(
      fmt::format("SELECT {} FROM proxy_request_logs l{} {} ORDER BY l.created_at DESC LIMIT ? OFFSET ?",
                  detail_columns(), kJoin, where)));
  int index = bind_filters(statement);
  // Page 2 with a size of 50 binds 50 and then 100, which skips the first two pages.
  statement.bind(++index, static_cast<std::int64_t>(page_size));
  // In 64 bits: page 100,000 of 100,000 rows would wrap around in 32.
  statement.bind(++index, static_cast<std::int64_t>(page) * static_cast<std::int64_t>(page_size));
  std::vector<Row> rows;
  while (TRY(statement.step())) rows.push_back(TRY(read_row(statement)));
  // One cache serves the whole page, so rows can share the prices already read.
  PriceCache prices;
  for (Row& row : rows) {
    // A failure on one row fails the whole page.
    TRY(recompute_request_cost(connection, row.detail, row.semantics, prices));
    logs.data.push_back(std::move(row.detail));
  }
  return logs;
}

// An id that is not stored gives an empty optional; an error means that the query itself failed.
Result<std::optional<RequestLogDetail>> get_request_detail(Database& database, std::string_view request_id) {
  auto lock = database.lock_flushed();
  sql::Connection& connection = lock.connection();
  std::optional<Row> row;
  {
    // The statement lives only in this block and is finished before the recomputation uses the
    // same connection.
    auto statement = TRY(connection.prepare(fmt::format(
        "SELECT {} FROM proxy_request_logs l{} WHERE l.request_id = ?1", detail_columns(), kJoin)));
    statement.bind(1, request_id);
    if (!TRY(statement.step())) return std::nullopt;
    row = TRY(read_row(statement));
  }
  PriceCache prices;
  TRY(recompute_request_cost(connection, row->detail, row->semantics, prices));
  return std::move(row->detail);
}

Result<ProviderLimitStatus> check_provider_limits(Database& database, std::string_view provider_id,
                                                  std::string_view app) {
  std::optional<double> daily_limit, monthly_limit;
  // An app this program does not know has no providers of its own here, and so no limits; the rows stored
  // under its name (a newer program's, synced in) are summed all the same.
  std::optional<Provider> provider;
  if (const auto known = parse_app_type(app))
    provider = get_provider_by_id(database, provider_id, *known).value_or(std::nullopt);
  if (provider && provider->meta) {
    // The limits are picked out by their JSON names, so the typed meta is turned back into JSON
    // first.
    const Json meta = to_json(*provider->meta);
    daily_limit = parse_limit(JsonView(meta)["limitDailyUsd"]);
    monthly_limit = parse_limit(JsonView(meta)["limitMonthlyUsd"]);
  }

  auto lock = database.lock_flushed();
  sql::Connection& connection = lock.connection();
  // Adds the costs in the log to those in the daily rollups. Each half has its own COALESCE
  // because SUM over no rows is NULL, and NULL plus 5 would be NULL, not 5. Costs are stored as
  // text, hence the casts.
  const auto sum = [&](std::string_view raw_period, std::string_view rollup_period) -> Result<double> {
    auto statement = TRY(connection.prepare(
        fmt::format("SELECT COALESCE((SELECT SUM(CAST(total_cost_usd AS REAL)) FROM proxy_request_logs WHERE "
                    "provider_id = ?1 "
                    "AND app_type = ?2 AND {}), 0) + COALESCE((SELECT SUM(CAST(total_cost_usd AS REAL)) FROM "
                    "usage_daily_rollups WHERE provider_id = ?3 AND app_type = ?4 AND {}), 0)",
                    raw_period, rollup_period)));
    // Bound twice, once for each half of the query.
    statement.bind_all(provider_id, app, provider_id, app);
    if (!TRY(statement.step())) return 0.0;
    return TRY(statement.real(0));
  };
  // A sum that fails is an error to show, not a spend of 0 that would hide a reached limit.
  const double daily =
      TRY(sum("date(datetime(created_at, 'unixepoch', 'localtime')) = date('now', 'localtime')",
              "date = date('now', 'localtime')"));
  // The calendar month in local time, not the last 30 days: on 1 March nothing spent in February
  // counts. The rollups already hold a date, so only the log's Unix time needs converting.
  const double monthly =
      TRY(sum("strftime('%Y-%m', datetime(created_at, 'unixepoch', 'localtime')) = "
              "strftime('%Y-%m', 'now', 'localtime')",
              "strftime('%Y-%m', date) = strftime('%Y-%m', 'now', 'localtime')"));
  ProviderLimitStatus status;
  status.provider_id = std::string(provider_id);
  status.daily_usage = format_cost(daily);
  status.monthly_usage = format_cost(monthly);
  // Without a limit the text stays absent and the flag false, whatever was spent.
  if (daily_limit) {
    status.daily_limit = fmt::format("{:.2f}", *daily_limit);
    // Reaching the limit is enough: a limit of 10 with exactly 10 spent is exceeded, and so is a
    // limit of 0 with nothing spent. The unrounded numbers are compared, not the texts.
    status.daily_exceeded = *daily_limit <= daily;
  }
  if (monthly_limit) {
    status.monthly_limit = fmt::format("{:.2f}", *monthly_limit);
    status.monthly_exceeded = *monthly_limit <= monthly;
  }
  return status;
}

}  // namespace quilvane
