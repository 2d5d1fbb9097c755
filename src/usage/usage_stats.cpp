/*
 * Answers the usage queries: totals overall and by app, model, provider, day or hour, and by data
 * source. Recent requests are single rows in `proxy_request_logs`, older ones day sums in
 * `usage_daily_rollups`; the summaries and the model, provider and daily figures query both and
 * add the results per group, which is right only while no request is in both tables. Hourly trends
 * and data sources read single rows alone. `raw_totals_columns`, `rollup_totals_columns` and
 * `read_totals` share one column order and must change together.
 */
#include "usage/usage_stats.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <variant>

#include "base/time.h"
#include "store/database.h"
#include "store/sqlite.h"
#include "store/usage_history.h"
#include "usage/pricing.h"

namespace quilvane {
namespace {

using Parameter = std::variant<std::int64_t, std::string>;

/// Conditions joined by AND, each with at most one anonymous parameter, bound in order.
struct Conditions {
  // The lists can differ in length, since a condition may have no parameter. What must match is
  // the order: the first `?` in the joined text takes the first parameter.
  std::vector<std::string> texts;
  std::vector<Parameter> parameters;

  void add(std::string text) { texts.push_back(std::move(text)); }
  void add(std::string text, Parameter parameter) {
    texts.push_back(std::move(text));
    parameters.push_back(std::move(parameter));
  }
  // Gives an empty string without conditions, so the result can go into a query as it is. A
  // condition that contains OR needs its own parentheses, because AND binds more tightly.
  std::string clause() const {
    if (texts.empty()) return {};
    std::string clause = "WHERE ";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) clause += " AND ";
      clause += texts[i];
    }
    return clause;
  }
};

void bind_parameters(sql::Statement& statement, int& index, const std::vector<Parameter>& parameters) {
  for (const auto& parameter : parameters) {
    // SQLite numbers parameters from 1, so the index is raised before each bind. It belongs to the
    // caller, so a second list continues where the first one ended.
    std::visit([&](const auto& value) { statement.bind(++index, value); }, parameter);
  }
}

/// The filters on provider name and model, for raw rows (`l`, `p`) or rollups (`r`, `p2`).
void push_provider_model_filters(Conditions& conditions, std::string_view row, std::string_view provider,
                                 const UsageFilters& filters) {
  // This condition names the provider alias, so the query must include the matching join whenever
  // the filter is set. The model filter below reads only the row itself.
  if (filters.provider_name) {
    conditions.add(fmt::format("{} = ?", provider_display_name_sql(provider, row)), *filters.provider_name);
  }
  if (filters.model) conditions.add(fmt::format("{} = ?", model_key_sql(row)), *filters.model);
}

void push_filters(Conditions& conditions, std::string_view row, std::string_view provider,
                  const UsageFilters& filters) {
  if (filters.app_type) {
    // Compares the grouped app id, so the filter `claude` also finds the rows of `claude-desktop`.
    conditions.add(fmt::format("{} = ?", app_type_group_sql(fmt::format("{}.app_type", row))),
                   *filters.app_type);
  }
  push_provider_model_filters(conditions, row, provider, filters);
}

std::optional<std::tm> local_time(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  // `localtime_r` returns null when the year does not fit into `tm`.
  if (!localtime_r(&time, &local)) return std::nullopt;
  return local;
}

/// The local time of `seconds`; a time the calendar cannot show is an error, never an open bound.
Result<std::tm> local_time_or_error(std::int64_t seconds) {
  if (auto local = local_time(seconds)) return *local;
  return fail(AppError::database(fmt::format("无法解析本地时间戳: {}", seconds)));
}

std::string day_text(const std::tm& local) {
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &local);
  return text;
}

/// The whole local days inside the bounds: a partial first or last day has raw rows only.
Result<> push_rollup_days(Conditions& conditions, const UsageFilters& filters) {
  // A start inside a day moves to the next day and an end inside a day to the previous one: 5
  // March 10:30 to 8 March 18:00 takes the rollups of 6 and 7 March.
  std::optional<std::string> first, last;
  if (filters.start_date) {
    std::tm local = TRY(local_time_or_error(*filters.start_date));
    if (local.tm_hour != 0 || local.tm_min != 0 || local.tm_sec != 0) {
      // `mktime` carries a day past the end of the month over, so 32 March becomes 1 April. Noon
      // keeps the date right when a clock change moves the result by an hour.
      local.tm_mday += 1;
      local.tm_hour = 12;
      std::mktime(&local);
    }
    first = day_text(local);
  }
  if (filters.end_date) {
    std::tm local = TRY(local_time_or_error(*filters.end_date));
    // Seconds are not looked at: an end at any second of 23:59 includes that day.
    if (local.tm_hour != 23 || local.tm_min != 59) {
      local.tm_mday -= 1;
      local.tm_hour = 12;
      std::mktime(&local);
    }
    last = day_text(local);
  }
  // Dates written as YYYY-MM-DD sort as text. With both bounds inside 5 March, the first day is
  // the 6th and the last the 4th; the false condition then keeps every rollup out, and the raw
  // rows alone answer.
  if (first && last && *first > *last) {
    conditions.add("1 = 0");
    return {};
  }
  if (first) conditions.add("r.date >= ?", *first);
  if (last) conditions.add("r.date <= ?", *last);
  return {};
}

// Both time bounds are inclusive. Without `with_app` the app filter is left out, as the summary by
// app needs the rows of every app.
Conditions raw_conditions(const UsageFilters& filters, bool with_app = true) {
  Conditions conditions;
  conditions.add(session_dedup_condition_sql());
  if (filters.start_date) conditions.add("l.created_at >= ?", *filters.start_date);
  if (filters.end_date) conditions.add("l.created_at <= ?", *filters.end_date);
  if (with_app) {
    push_filters(conditions, "l", "p", filters);
  } else {
    push_provider_model_filters(conditions, "l", "p", filters);
  }
  return conditions;
}

// The filters match those of `raw_conditions` with other aliases. A filter added to one must be
// added to the other, or the two parts would count different requests.
Result<Conditions> rollup_conditions(const UsageFilters& filters, bool with_app = true) {
  Conditions conditions;
  TRY(push_rollup_days(conditions, filters));
  if (with_app) {
    push_filters(conditions, "r", "p2", filters);
  } else {
    push_provider_model_filters(conditions, "r", "p2", filters);
  }
  return conditions;
}

// Joined only on demand, as the provider name is all that is read from the table. The LEFT JOIN
// keeps requests whose provider has no entry; an inner join would drop them from the totals.
std::string raw_join(bool join) {
  return join ? " LEFT JOIN providers p ON l.provider_id = p.id AND l.app_type = p.app_type" : "";
}
std::string rollup_join(bool join) {
  return join ? " LEFT JOIN providers p2 ON r.provider_id = p2.id AND r.app_type = p2.app_type" : "";
}

/// The summary columns of one part.
struct Totals {
  std::uint64_t requests = 0;
  double cost = 0;
  std::uint64_t input = 0, output = 0, cache_creation = 0, cache_read = 0, successes = 0;

  // A field added to `Totals` must be added here too, or the share of one table would be lost.
  Totals& operator+=(const Totals& other) {
    requests += other.requests;
    cost += other.cost;
    input += other.input;
    output += other.output;
    cache_creation += other.cache_creation;
    cache_read += other.cache_read;
    successes += other.successes;
    return *this;
  }
};

// Costs are stored as decimal text, hence the cast. SUM gives NULL when it has no value to add, so
// each sum falls back to 0. Only statuses 200 to 299 count as successes.
std::string raw_totals_columns() {
  return fmt::format(
      "COUNT(*), COALESCE(SUM(CAST(l.total_cost_usd AS REAL)), 0), COALESCE(SUM({}), 0), "
      "COALESCE(SUM(l.output_tokens), 0), COALESCE(SUM(l.cache_creation_tokens), 0), "
      "COALESCE(SUM(l.cache_read_tokens), 0), "
      "COALESCE(SUM(CASE WHEN l.status_code >= 200 AND l.status_code < 300 THEN 1 ELSE 0 END), 0)",
      fresh_input_tokens_sql("l"));
}
// The same seven columns in the same order, but requests and successes are sums of stored counts,
// since one rollup row stands for many requests.
std::string rollup_totals_columns() {
  return fmt::format(
      "COALESCE(SUM(r.request_count), 0), COALESCE(SUM(CAST(r.total_cost_usd AS REAL)), 0), "
      "COALESCE(SUM({}), 0), "
      "COALESCE(SUM(r.output_tokens), 0), COALESCE(SUM(r.cache_creation_tokens), 0), "
      "COALESCE(SUM(r.cache_read_tokens), 0), COALESCE(SUM(r.success_count), 0)",
      fresh_input_tokens_sql("r"));
}

// `first` is the index of the request count; the other six columns must follow it directly.
Result<Totals> read_totals(const sql::Statement& statement, int first) {
  Totals totals;
  totals.requests = static_cast<std::uint64_t>(TRY(statement.integer(first)));
  totals.cost = TRY(statement.real(first + 1));
  totals.input = static_cast<std::uint64_t>(TRY(statement.integer(first + 2)));
  totals.output = static_cast<std::uint64_t>(TRY(statement.integer(first + 3)));
  totals.cache_creation = static_cast<std::uint64_t>(TRY(statement.integer(first + 4)));
  totals.cache_read = static_cast<std::uint64_t>(TRY(statement.integer(first + 5)));
  totals.successes = static_cast<std::uint64_t>(TRY(statement.integer(first + 6)));
  return totals;
}

/// Runs `sql` with the parameters of both parts and hands each row to `row`.
template <class Row>
Result<> for_each_row(sql::Connection& connection, const std::string& sql, const Conditions& first,
                      const Conditions* second, Row row) {
  // The parameters must come from the same `Conditions` whose clause is in `sql`. The first
  // failing step or row handler ends the walk, and its error is returned.
  auto statement = TRY(connection.prepare(sql));
  int index = 0;
  bind_parameters(statement, index, first.parameters);
  if (second) bind_parameters(statement, index, second->parameters);
  while (TRY(statement.step())) TRY(row(statement));
  return {};
}

UsageSummary summary_of(const Totals& totals) {
  UsageSummary summary;
  summary.total_requests = totals.requests;
  summary.total_cost = format_cost(totals.cost);
  summary.total_input_tokens = totals.input;
  summary.total_output_tokens = totals.output;
  summary.total_cache_creation_tokens = totals.cache_creation;
  summary.total_cache_read_tokens = totals.cache_read;
  // Counts cached tokens as well, unlike the `total_tokens` of `DailyStats`.
  summary.real_total_tokens = totals.input + totals.output + totals.cache_creation + totals.cache_read;
  const std::uint64_t cacheable = totals.input + totals.cache_creation + totals.cache_read;
  // A fraction from 0 to 1 of everything on the input side: 100 fresh, 50 written to the cache and
  // 350 read from it give 350 / 500 = 0.7.
  summary.cache_hit_rate =
      cacheable == 0 ? 0 : static_cast<double>(totals.cache_read) / static_cast<double>(cacheable);
  // A percentage, unlike the hit rate: 45 successes in 50 requests give 90. Without requests it is
  // 0, which avoids dividing by zero.
  summary.success_rate = totals.requests == 0 ? 0.0f
                                              : static_cast<float>(totals.successes) /
                                                    static_cast<float>(totals.requests) * 100.0f;
  return summary;
}

/// Both parts grouped by the key the caller's columns start with.
template <class Key, class ReadKey>
Result<std::map<Key, Totals>> grouped_totals(sql::Connection& connection, std::string_view raw_key,
                                             std::string_view rollup_key, const UsageFilters& filters,
                                             bool join, bool with_app, ReadKey read_key) {
  std::map<Key, Totals> groups;
  const Conditions raw = raw_conditions(filters, with_app);
  const Conditions rolled = TRY(rollup_conditions(filters, with_app));
  const auto collect = [&](const sql::Statement& statement) -> Result<> {
    const Key key = TRY(read_key(statement));
    // A key seen for the first time starts at zero, so a group found in only one table needs no
    // special case. The totals begin at column 1, after the key.
    groups[key] += TRY(read_totals(statement, 1));
    return {};
  };
  TRY(for_each_row(connection,
                   fmt::format("SELECT {}, {} FROM proxy_request_logs l{} {} GROUP BY 1", raw_key,
                               raw_totals_columns(), raw_join(join), raw.clause()),
                   raw, nullptr, collect));
  // Both key expressions must yield the same text for the same group, or it would appear twice in
  // the result.
  TRY(for_each_row(connection,
                   fmt::format("SELECT {}, {} FROM usage_daily_rollups r{} {} GROUP BY 1", rollup_key,
                               rollup_totals_columns(), rollup_join(join), rolled.clause()),
                   rolled, nullptr, collect));
  return groups;
}

Result<std::string> text_key(const sql::Statement& statement) {
  // A NULL key joins the group with the empty name.
  return TRY(statement.optional_text(0)).value_or("");
}

Result<std::string> rfc3339_local(std::int64_t seconds) {
  const std::tm local = TRY(local_time_or_error(seconds));
  char text[40];
  std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string formatted = text;
  // `%z` writes the offset without a colon, so one goes before the last two digits: `+0800`
  // becomes `+08:00`.
  if (formatted.size() >= 5) formatted.insert(formatted.size() - 2, ":");
  return formatted;
}

DailyStats daily_of(std::string date, const Totals& totals) {
  DailyStats stats;
  stats.date = std::move(date);
  stats.request_count = totals.requests;
  stats.total_cost = format_cost(totals.cost);
  stats.total_input_tokens = totals.input;
  stats.total_output_tokens = totals.output;
  // Input and output only; the cached tokens are reported in the two fields below.
  stats.total_tokens = totals.input + totals.output;
  stats.total_cache_creation_tokens = totals.cache_creation;
  stats.total_cache_read_tokens = totals.cache_read;
  return stats;
}

}  // namespace

std::string app_type_group_sql(std::string_view column) {
  return fmt::format("(CASE WHEN {0} = 'claude-desktop' THEN 'claude' ELSE {0} END)", column);
}

// Takes the provider's own name, then a fixed label for the ids given to imported sessions, then
// the bare id. Needs `provider_alias` to be joined in the query.
std::string provider_display_name_sql(std::string_view provider_alias, std::string_view row_alias) {
  return fmt::format(
      "COALESCE({0}.name, CASE {1}.provider_id WHEN '_session' THEN 'Claude (Session)' WHEN '_codex_session' "
      "THEN "
      "'Codex (Session)' WHEN '_gemini_session' THEN 'Gemini (Session)' WHEN '_opencode_session' THEN "
      "'OpenCode "
      "(Session)' WHEN '_grok_session' THEN 'Grok Build (Session)' WHEN '_pi_session' THEN 'Pi (Session)' "
      "ELSE "
      "{1}.provider_id END)",
      provider_alias, row_alias);
}

// The model the price was taken from goes before the model of the request; NULL and an empty
// string both count as not set.
std::string model_key_sql(std::string_view row_alias) {
  return fmt::format(
      "(CASE WHEN {0}.pricing_model IS NOT NULL AND {0}.pricing_model <> '' THEN {0}.pricing_model "
      "ELSE {0}.model END)",
      row_alias);
}

// Rounds to six decimals: 0.1234567 becomes `0.123457`.
std::string format_cost(double cost) { return fmt::format("{:.6f}", cost); }

Result<UsageSummary> get_usage_summary(Database& database, const UsageFilters& filters) {
  auto lock = database.lock_flushed();
  const bool join = filters.provider_name.has_value();
  // The constant key 0 puts all rows into one group. GROUP BY returns no row at all when nothing
  // matches, so an empty map stands for zero usage.
  const auto groups = TRY(grouped_totals<int>(lock.connection(), "0", "0", filters, join, true,
                                              [](const sql::Statement&) -> Result<int> { return 0; }));
  return summary_of(groups.empty() ? Totals{} : groups.begin()->second);
}

Result<std::vector<AppUsageSummary>> get_usage_summary_by_app(Database& database,
                                                              const UsageFilters& filters) {
  auto lock = database.lock_flushed();
  const bool join = filters.provider_name.has_value();
  // `with_app` is false, so an app filter has no effect here; the provider, model and time filters
  // still apply.
  const auto groups =
      TRY(grouped_totals<std::string>(lock.connection(), app_type_group_sql("l.app_type"),
                                      app_type_group_sql("r.app_type"), filters, join, false, text_key));
  std::vector<AppUsageSummary> summaries;
  for (const auto& [app, totals] : groups) {
    UsageSummary summary = summary_of(totals);
    // Apps with neither requests nor tokens are left out of the list.
    if (summary.total_requests == 0 && summary.real_total_tokens == 0) continue;
    summaries.push_back({app, std::move(summary)});
  }
  // Largest first; equal ones keep the order of their app ids.
  std::ranges::sort(summaries, [](const AppUsageSummary& a, const AppUsageSummary& b) {
    if (a.summary.real_total_tokens != b.summary.real_total_tokens) {
      return a.summary.real_total_tokens > b.summary.real_total_tokens;
    }
    return a.app_type < b.app_type;
  });
  return summaries;
}

Result<std::vector<ModelStats>> get_model_stats(Database& database, const UsageFilters& filters) {
  auto lock = database.lock_flushed();
  const bool join = filters.provider_name.has_value();
  const auto groups = TRY(grouped_totals<std::string>(lock.connection(), model_key_sql("l"),
                                                      model_key_sql("r"), filters, join, true, text_key));
  // The map is sorted by model name, so it is copied into a vector to be ordered by cost. The name
  // breaks ties, which keeps the order the same from call to call.
  std::vector<std::pair<std::string, Totals>> ordered(groups.begin(), groups.end());
  std::ranges::sort(ordered, [](const auto& a, const auto& b) {
    return a.second.cost != b.second.cost ? a.second.cost > b.second.cost : a.first < b.first;
  });
  std::vector<ModelStats> stats;
  for (const auto& [model, totals] : ordered) {
    const double average = totals.requests == 0 ? 0 : totals.cost / static_cast<double>(totals.requests);
    stats.push_back({model, totals.requests, totals.input + totals.output, format_cost(totals.cost),
                     format_cost(average)});
    // A cost of zero despite used tokens may mean a free model or a missing price, so the price is
    // looked up only then. Otherwise `priced` keeps its default.
    if (totals.cost == 0 && totals.input + totals.output > 0) {
      stats.back().priced = TRY(find_model_pricing(lock.connection(), model)).has_value();
    }
  }
  return stats;
}

/// Whether every model that a provider's requests name has a price.
Result<bool> provider_models_priced(sql::Connection& connection, const std::string& provider_id,
                                    const std::string& app) {
  // UNION removes duplicates, so each model is looked up once. No filter applies: the answer
  // covers all stored requests of the provider, whatever period the statistics show.
  auto statement = TRY(connection.prepare(
      fmt::format("SELECT {} FROM proxy_request_logs l WHERE l.provider_id = ?1 AND l.app_type = ?2 UNION "
                  "SELECT {} FROM usage_daily_rollups r WHERE r.provider_id = ?1 AND r.app_type = ?2",
                  model_key_sql("l"), model_key_sql("r"))));
  statement.bind(1, provider_id).bind(2, app);
  while (TRY(statement.step())) {
    // One model without a price settles the answer. A provider without any rows counts as priced.
    if (!TRY(find_model_pricing(connection, TRY(statement.text(0)))).has_value()) return false;
  }
  return true;
}

Result<std::vector<ProviderStats>> get_provider_stats(Database& database, const UsageFilters& filters) {
  auto lock = database.lock_flushed();
  struct Group {
    std::string name;
    Totals totals;
    double latency_sum = 0;
  };
  // Keyed by provider id and the stored app id. The apps are not grouped here, so `claude` and
  // `claude-desktop` get separate entries.
  std::map<std::pair<std::string, std::string>, Group> groups;
  const Conditions raw = raw_conditions(filters);
  const Conditions rolled = TRY(rollup_conditions(filters));
  const auto collect = [&](const sql::Statement& statement) -> Result<> {
    auto& group = groups[{TRY(statement.text(0)), TRY(statement.text(1))}];
    group.name = TRY(statement.optional_text(2)).value_or("");
    group.totals += TRY(read_totals(statement, 3));
    // Column 10 follows three leading columns and seven totals; another column before it would
    // shift this index.
    group.latency_sum += TRY(statement.real(10));
    return {};
  };
  TRY(for_each_row(
      lock.connection(),
      fmt::format("SELECT l.provider_id, l.app_type, {}, {}, COALESCE(SUM(l.latency_ms), 0) FROM "
                  "proxy_request_logs l{} {} GROUP BY l.provider_id, l.app_type",
                  provider_display_name_sql("p", "l"), raw_totals_columns(), raw_join(true), raw.clause()),
      raw, nullptr, collect));
  // A rollup holds an average, which is multiplied by its request count to become a sum again. Raw
  // requests of 100 and 200 ms and a rollup of 3 at 200 ms give 900 / 5 = 180 ms; averaging the
  // averages would give 175.
  TRY(for_each_row(
      lock.connection(),
      fmt::format("SELECT r.provider_id, r.app_type, {}, {}, COALESCE(SUM(r.avg_latency_ms * "
                  "r.request_count), 0) FROM usage_daily_rollups r{} {} GROUP BY r.provider_id, r.app_type",
                  provider_display_name_sql("p2", "r"), rollup_totals_columns(), rollup_join(true),
                  rolled.clause()),
      rolled, nullptr, collect));
  std::vector<std::pair<std::pair<std::string, std::string>, Group>> ordered(groups.begin(), groups.end());
  std::ranges::sort(ordered, [](const auto& a, const auto& b) {
    return a.second.totals.cost != b.second.totals.cost ? a.second.totals.cost > b.second.totals.cost
                                                        : a.first < b.first;
  });
  std::vector<ProviderStats> stats;
  for (const auto& [key, group] : ordered) {
    const Totals& totals = group.totals;
    const double average =
        totals.requests == 0 ? 0 : std::floor(group.latency_sum / static_cast<double>(totals.requests));
    // The average is held between 0 and 1.8e19, just below the 64-bit maximum, because converting
    // a double outside the range of the integer type is undefined.
    stats.push_back(
        {key.first, group.name, totals.requests, totals.input + totals.output, format_cost(totals.cost),
         totals.requests == 0
             ? 0.0f
             : static_cast<float>(totals.successes) / static_cast<float>(totals.requests) * 100.0f,
         average <= 0 ? 0 : static_cast<std::uint64_t>(std::min(average, 1.8e19))});
    stats.back().app_type = key.second;
    if (totals.cost == 0 && totals.input + totals.output > 0) {
      stats.back().priced = TRY(provider_models_priced(lock.connection(), key.first, key.second));
    }
  }
  return stats;
}

Result<std::vector<DailyStats>> get_usage_trends(Database& database, const UsageFilters& filters) {
  // A missing end means now and a missing start one day before the end. A start at or after the
  // end is replaced in the same way, so the span below is always positive.
  const std::int64_t end = filters.end_date.value_or(now_unix_seconds());
  std::int64_t start = filters.start_date.value_or(end - 86400);
  if (start >= end) start = end - 86400;
  UsageFilters bounded = filters;
  // The filters are copied with both bounds filled in, so the query covers the same span as the
  // list of days.
  bounded.start_date = start;
  bounded.end_date = end;
  const bool join = filters.provider_name.has_value();
  auto lock = database.lock_flushed();

  // Exactly 86400 seconds still counts as hourly and gives 24 buckets; one second more switches to
  // days.
  if (end - start > 86400) {
    const auto groups =
        TRY(grouped_totals<std::string>(lock.connection(), "date(l.created_at, 'unixepoch', 'localtime')",
                                        "r.date", bounded, join, true, text_key));
    std::vector<DailyStats> days;
    std::tm day = TRY(local_time_or_error(start));
    const std::tm last = TRY(local_time_or_error(end));
    // Stepping from noon to noon keeps a 23 or 25 hour day from being skipped or repeated.
    day.tm_hour = 12;
    const std::string last_text = day_text(last);
    // Every day up to the last one gets an entry, with zeros where nothing was stored. The guard
    // bounds the loop at 100,000 days.
    for (int guard = 0; guard < 100000; ++guard) {
      std::mktime(&day);
      const std::string text = day_text(day);
      if (text > last_text) break;
      std::tm midnight = day;
      midnight.tm_hour = 0;
      midnight.tm_min = 0;
      midnight.tm_sec = 0;
      // -1 lets `mktime` work out whether summer time holds at midnight, which can differ from
      // noon on the day of a clock change.
      midnight.tm_isdst = -1;
      const std::time_t at = std::mktime(&midnight);
      const auto found = groups.find(text);
      days.push_back(daily_of(TRY(rfc3339_local(at)), found == groups.end() ? Totals{} : found->second));
      day.tm_mday += 1;
    }
    return days;
  }

  // Rounds up, so a started hour gets its own bucket: 5400 seconds give (5400 + 3599) / 3600 = 2.
  const std::int64_t buckets = std::max<std::int64_t>(1, (end - start + 3599) / 3600);
  std::map<std::int64_t, Totals> hours;
  Conditions raw;
  raw.add("l.created_at >= ?", start);
  raw.add("l.created_at <= ?", end);
  raw.add(session_dedup_condition_sql());
  push_filters(raw, "l", "p", filters);
  // `start` is written into the text as a number: as a `?` in the select list it would come before
  // those of the WHERE clause and shift each of them by one.
  TRY(for_each_row(
      lock.connection(),
      fmt::format("SELECT (l.created_at - {}) / 3600, {} FROM proxy_request_logs l{} {} GROUP BY 1", start,
                  raw_totals_columns(), raw_join(join), raw.clause()),
      raw, nullptr, [&](const sql::Statement& statement) -> Result<> {
        const std::int64_t index = TRY(statement.integer(0));
        if (index < 0) return {};
        // The end is inclusive, so a row exactly at the end can fall one past the last bucket:
        // over 7200 seconds it gets index 2 of 2 buckets and is counted in bucket 1.
        hours[std::min(index, buckets - 1)] += TRY(read_totals(statement, 1));
        return {};
      }));
  std::vector<DailyStats> series;
  for (std::int64_t i = 0; i < buckets; ++i) {
    const auto found = hours.find(i);
    // Buckets are counted from `start`, not from the full hour: a start at 10:30 labels them
    // 10:30, 11:30 and so on.
    series.push_back(
        daily_of(TRY(rfc3339_local(start + i * 3600)), found == hours.end() ? Totals{} : found->second));
  }
  return series;
}

Result<std::vector<DataSourceSummary>> get_usage_data_sources(Database& database) {
  auto lock = database.lock_flushed();
  std::vector<DataSourceSummary> sources;
  Conditions conditions;
  conditions.add(session_dedup_condition_sql());
  // Covers the raw rows of all times, with the most frequent source first. Rows without a source
  // are counted as `proxy`.
  TRY(for_each_row(
      lock.connection(),
      fmt::format("SELECT COALESCE(l.data_source, 'proxy'), COUNT(*), COALESCE(SUM(CAST(l.total_cost_usd "
                  "AS REAL)), 0) FROM proxy_request_logs l {} GROUP BY 1 ORDER BY 2 DESC",
                  conditions.clause()),
      conditions, nullptr, [&](const sql::Statement& statement) -> Result<> {
        sources.push_back({TRY(statement.text(0)), static_cast<std::uint32_t>(TRY(statement.integer(1))),
                           format_cost(TRY(statement.real(2)))});
        return {};
      }));
  return sources;
}

}  // namespace quilvane
