/*
 * Turns a reported model name into a price row, and a row into the cost of one request. The name
 * is normalised and expanded into candidate ids, which are tried as exact ids first and then,
 * where specific enough, as the beginning of longer ids. Prices stay text until
 * parse_model_prices() makes decimals of them, and calculate_usage_cost() works on those without
 * the database. The queries run on the connection they are given and take no lock themselves.
 */
#include "usage/pricing.h"

#include <algorithm>

#include "base/text.h"
#include "store/sqlite.h"

namespace quilvane {
namespace {

constexpr std::string_view kRoutingPrefixes[] = {"openai.",     "anthropic.", "google.", "moonshot.",
                                                 "moonshotai.", "bedrock.",   "global."};

// Matched as plain beginnings, so "gpt" also takes "claude-gpt5"; "nova-" and "seed-" carry the
// dash, so a longer word such as "novable" is not taken for the family.
constexpr std::string_view kClaudeWrappedFamilies[] = {
    "abab",     "ark-code", "arctic", "astron",  "codex",   "command-r", "deepseek", "doubao",  "ernie",
    "gemini",   "gemma",    "glm",    "gpt",     "grok",    "hermes",    "hy3",      "hunyuan", "jamba",
    "kimi",     "lfm",      "llama",  "longcat", "mercury", "mimo",      "minimax",  "mistral", "mixtral",
    "moonshot", "nemotron", "nova-",  "openai",  "qianfan", "qwen",      "seed-",    "solar",   "stepfun"};

constexpr std::string_view kEffortSuffixes[] = {"-minimal", "-low", "-medium", "-high", "-xhigh"};

bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return is_ascii_digit(c); });
}

int two_digits(std::string_view text) { return (text[0] - '0') * 10 + (text[1] - '0'); }

// Checks the shape only, not the range of month or day. A text of 11 characters or fewer is
// refused, so that cutting the date cannot leave an empty name.
bool ends_with_date(std::string_view c) {
  if (c.size() <= 11) return false;
  const std::string_view tail = c.substr(c.size() - 11);
  return tail[0] == '-' && all_digits(tail.substr(1, 4)) && tail[5] == '-' && all_digits(tail.substr(6, 2)) &&
         tail[8] == '-' && all_digits(tail.substr(9, 2));
}

// The path is cut before the tag, since a colon may stand ahead of the slash: "a:b/C@1:x" becomes
// "C@1:x", then "C@1", then "c-1". Lower case precedes the "[1m]" check so that "[1M]" is removed
// too.
std::string normalize_model_name(std::string_view model) {
  if (const auto slash = model.rfind('/'); slash != std::string_view::npos) model = model.substr(slash + 1);
  if (const auto colon = model.find(':'); colon != std::string_view::npos) model = model.substr(0, colon);
  std::string name(trim(model));
  std::ranges::replace(name, '@', '-');
  name = ascii_lower(name);
  while (name.ends_with("[1m]")) name.resize(name.size() - 4);
  return std::string(trim(name));
}

/// The candidates one step of expansion derives from `c`, in the order of the rules.
std::vector<std::string> derive_candidates(std::string_view c) {
  std::vector<std::string> derived;
  // Cuts whatever stands before the last "claude-", so "us.anthropic.claude-x" gives "claude-x" in
  // one step. Position 0 is left out, as it would give the name itself.
  if (const auto claude = c.rfind("claude-"); claude != std::string_view::npos && claude > 0) {
    derived.emplace_back(c.substr(claude));
  } else {
    for (const auto prefix : kRoutingPrefixes) {
      if (c.starts_with(prefix)) {
        derived.emplace_back(c.substr(prefix.size()));
        break;
      }
    }
  }
  if (c.size() >= 7 && c.starts_with("claude-")) {
    const std::string_view rest = c.substr(7);
    if (std::ranges::any_of(kClaudeWrappedFamilies,
                            [&](std::string_view family) { return rest.starts_with(family); })) {
      derived.emplace_back(rest);
    }
  }
  // Only digits may follow: "claude-opus-4-v1" gives "claude-opus-4", but "x-vision" is left
  // alone.
  if (const auto version = c.rfind("-v");
      version != std::string_view::npos && version > 0 && all_digits(c.substr(version + 2))) {
    derived.emplace_back(c.substr(0, version));
  }
  if (ends_with_date(c)) {
    derived.emplace_back(c.substr(0, c.size() - 11));
  } else if (const auto dash = c.rfind('-'); dash != std::string_view::npos && dash > 0) {
    const std::string_view digits = c.substr(dash + 1);
    // The size and digit tests come first because two_digits() reads two characters unchecked. In
    // "991332" the middle pair is 13, no month, so the digits stay part of the name.
    const bool short_date = digits.size() == 6 && all_digits(digits) && two_digits(digits.substr(2)) >= 1 &&
                            two_digits(digits.substr(2)) <= 12 && two_digits(digits.substr(4)) >= 1 &&
                            two_digits(digits.substr(4)) <= 31;
    if ((digits.size() == 8 && all_digits(digits)) || short_date) derived.emplace_back(c.substr(0, dash));
  }
  for (const auto suffix : kEffortSuffixes) {
    if (c.ends_with(suffix)) {
      if (c.size() > suffix.size()) derived.emplace_back(c.substr(0, c.size() - suffix.size()));
      break;
    }
  }
  if (c.size() >= 7 && c.starts_with("claude-") && c.find('.') != std::string_view::npos) {
    std::string dashed(c);
    std::ranges::replace(dashed, '.', '-');
    derived.push_back(std::move(dashed));
  }
  return derived;
}

/// `candidate` as a LIKE pattern that matches only itself followed by "-" and anything: the wildcards a
/// reported name may contain are escaped, so "gpt_5" cannot pick "gpt-5-...".
std::string prefix_pattern(std::string_view candidate) {
  std::string pattern;
  pattern.reserve(candidate.size() + 4);
  for (const char c : candidate) {
    if (c == '%' || c == '_' || c == '\\') pattern += '\\';
    pattern += c;
  }
  // The dash keeps the match on whole parts of the name: "gpt-5-mini" finds "gpt-5-mini-x" but not
  // "gpt-5-minimal".
  pattern += "-%";
  return pattern;
}

// No row is an empty optional, not an error. The query must select input, output, cache read and
// cache creation in that order, as the texts are placed by position.
Result<std::optional<PriceTexts>> read_price_row(sql::Statement& statement) {
  if (!TRY(statement.step())) return std::nullopt;
  return PriceTexts{TRY(statement.text(0)), TRY(statement.text(1)), TRY(statement.text(2)),
                    TRY(statement.text(3))};
}

Result<std::optional<PriceTexts>> query_price(sql::Connection& connection, std::string_view sql,
                                              std::string_view parameter) {
  auto statement = TRY(connection.prepare(sql));
  statement.bind(1, parameter);
  return read_price_row(statement);
}

Result<Decimal> parse_price(std::string_view text) {
  if (auto value = Decimal::parse(text)) return *value;
  return std::unexpected(AppError::message(fmt::format("无效的价格: {}", text)));
}

}  // namespace

bool is_unknown_model(std::string_view model) {
  const std::string name = ascii_lower(trim(model));
  return name.empty() || name == "null" || name == "none" || name == "unknown";
}

std::vector<std::string> model_id_candidates(std::string_view model) {
  std::string normalized = normalize_model_name(model);
  if (is_unknown_model(normalized)) return {};
  std::vector<std::string> result;
  std::vector<std::string> stack{std::move(normalized)};
  // The name derived last is followed first. "claude-opus-4.5-high" gives itself,
  // "claude-opus-4-5-high", "claude-opus-4-5" and then "claude-opus-4.5"; the second arrival at
  // "claude-opus-4-5" is skipped as a duplicate.
  while (!stack.empty()) {
    std::string candidate = std::move(stack.back());
    stack.pop_back();
    if (candidate.empty() || std::ranges::find(result, candidate) != result.end()) continue;
    for (auto& derived : derive_candidates(candidate)) stack.push_back(std::move(derived));
    result.push_back(std::move(candidate));
  }
  return result;
}

// Counts dashes so that a short name does not take the price of a variant: "claude-opus-4" has two
// and is refused, "claude-opus-4-5" has three and passes; "gpt-5" is refused, "gpt-5-mini" passes.
// Names outside these families need an exact id.
bool allows_prefix_match(std::string_view candidate) {
  const auto dashes = std::ranges::count(candidate, '-');
  if (candidate.size() >= 7 && candidate.starts_with("claude-")) return dashes >= 3;
  if (is_one_of(candidate.substr(0, std::min<std::size_t>(2, candidate.size())), {"o1", "o3", "o4", "o5"})) {
    return dashes >= 1;
  }
  constexpr std::string_view families[] = {"gpt-", "gemini-", "deepseek-", "qwen-",
                                           "glm-", "kimi-",   "minimax-"};
  if (std::ranges::any_of(families, [&](std::string_view family) { return candidate.starts_with(family); })) {
    return dashes >= 2;
  }
  return false;
}

Result<std::optional<PriceTexts>> find_model_pricing(sql::Connection& connection, std::string_view model) {
  const auto candidates = model_id_candidates(model);
  for (const auto& candidate : candidates) {
    auto row =
        query_price(connection,
                    "SELECT input_cost_per_million, output_cost_per_million, cache_read_cost_per_million, "
                    "cache_creation_cost_per_million FROM model_pricing WHERE model_id = ?1",
                    candidate);
    if (!row)
      return std::unexpected(AppError::database(fmt::format("查询模型定价失败: {}", row.error().text())));
    if (*row) return row;
  }
  // Reached only when no candidate has an exact id, so for "gpt-5-mini-high" an exact "gpt-5-mini"
  // wins over a longer "gpt-5-mini-high-x". Ordering by length and then id settles ties the same
  // way each time.
  for (const auto& candidate : candidates) {
    if (!allows_prefix_match(candidate)) continue;
    auto row =
        query_price(connection,
                    "SELECT input_cost_per_million, output_cost_per_million, cache_read_cost_per_million, "
                    "cache_creation_cost_per_million FROM model_pricing WHERE model_id LIKE ?1 ESCAPE '\\' "
                    "ORDER BY LENGTH(model_id) ASC, model_id ASC LIMIT 1",
                    prefix_pattern(candidate));
    if (!row) {
      return std::unexpected(AppError::database(fmt::format("查询模型前缀定价失败: {}", row.error().text())));
    }
    if (*row) return row;
  }
  return std::nullopt;
}

Result<ModelPrices> parse_model_prices(const PriceTexts& texts) {
  return ModelPrices{TRY(parse_price(texts.input)), TRY(parse_price(texts.output)),
                     TRY(parse_price(texts.cache_read)), TRY(parse_price(texts.cache_creation))};
}

// A failed query, a missing row and an unreadable price text give the same empty result;
// find_model_pricing() and parse_model_prices() tell them apart.
std::optional<ModelPrices> lookup_model_prices(sql::Connection& connection, std::string_view model) {
  auto row = find_model_pricing(connection, model);
  if (!row || !*row) return std::nullopt;
  auto prices = parse_model_prices(**row);
  if (!prices) return std::nullopt;
  return *prices;
}

UsageCost calculate_usage_cost(const TokenCounts& tokens, const ModelPrices& prices, Decimal multiplier,
                               bool input_includes_cache) {
  std::uint32_t billable_input = tokens.input;
  if (input_includes_cache) {
    // Unsigned counts would wrap below zero, hence the comparisons: input 100 with 80 read and 30
    // written leaves 20 and then 0, where 20 - 30 would be 4294967286.
    billable_input = billable_input > tokens.cache_read ? billable_input - tokens.cache_read : 0;
    billable_input = billable_input > tokens.cache_creation ? billable_input - tokens.cache_creation : 0;
  }
  const auto part = [](std::uint32_t count, Decimal price) {
    // Prices are per million tokens: 1000 tokens at 3 cost 3000 / 1000000 = 0.003.
    return (Decimal(count) * price).divided_by_power_of_ten(6);
  };
  UsageCost cost;
  cost.input_cost = part(billable_input, prices.input);
  cost.output_cost = part(tokens.output, prices.output);
  cost.cache_read_cost = part(tokens.cache_read, prices.cache_read);
  cost.cache_creation_cost = part(tokens.cache_creation, prices.cache_creation);
  cost.total_cost =
      (cost.input_cost + cost.output_cost + cost.cache_read_cost + cost.cache_creation_cost) * multiplier;
  return cost;
}

// For an app outside this list the input is billed in full beside its cache tokens.
bool input_includes_cache_for_app(std::string_view app) {
  return is_one_of(app, {"codex", "gemini", "grokbuild"});
}

}  // namespace quilvane
