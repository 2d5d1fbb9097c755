#include "convert/copilot_model_ids.h"

#include <cstdint>
#include <tuple>

#include "base/log.h"
#include "base/text.h"

namespace quilvane {
namespace {

bool ends_with_ignore_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_ignore_case(text.substr(text.size() - suffix.size()), suffix);
}

bool all_digits(std::string_view text) { return !text.empty() && std::ranges::all_of(text, is_ascii_digit); }

std::optional<std::string_view> claude_model_family(std::string_view text) {
  const std::string lower = ascii_lower(text);
  for (std::string_view family : {"haiku", "sonnet", "opus"})
    if (lower.find(family) != std::string::npos) return family;
  return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_claude_model_version(std::string_view id) {
  const std::string lower = ascii_lower(id);
  auto family = claude_model_family(lower);
  if (!family) return std::nullopt;
  std::string_view rest = std::string_view(lower).substr(lower.find(*family) + family->size());
  if (!rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  rest = rest.substr(0, rest.find_first_of("-[ "));
  const auto pieces = split(rest, ".");
  auto major = parse_number<std::uint32_t>(pieces[0]);
  auto minor = pieces.size() > 1 ? parse_number<std::uint32_t>(pieces[1]) : std::optional<std::uint32_t>(0);
  if (!major || !minor || pieces[0].starts_with('-') || (pieces.size() > 1 && pieces[1].starts_with('-')))
    return std::nullopt;
  return std::pair{*major, *minor};
}

bool model_entry_id_matches(std::string_view family, bool long_context, std::string_view id) {
  const std::string lower = ascii_lower(id);
  return lower.find(family) != std::string::npos && lower.ends_with("-1m") == long_context;
}

}  // namespace

std::optional<std::string> copilot_model_id_from_claude(std::string_view model) {
  const std::string_view t = trim(model);
  if (t.size() < 8 || !starts_with_ignore_case(t, "claude-")) return std::nullopt;
  const bool bracket_long = ends_with_ignore_case(t, "[1m]");
  if (t.find('.') != std::string_view::npos && !bracket_long) return std::nullopt;
  std::string_view b = t;
  bool long_context = false;
  if (bracket_long) {
    b.remove_suffix(4);
    long_context = true;
  } else if (ends_with_ignore_case(b, "-1m")) {
    b.remove_suffix(3);
    long_context = true;
  }
  if (const std::size_t dash = b.rfind('-'); dash != std::string_view::npos) {
    const std::string_view date = b.substr(dash + 1);
    if (date.size() == 8 && all_digits(date)) b = b.substr(0, dash);
  }
  std::optional<std::string> joined;
  if (const std::size_t last = b.rfind('-'); last != std::string_view::npos && last > 0) {
    const std::size_t before = b.rfind('-', last - 1);
    if (before != std::string_view::npos && all_digits(b.substr(before + 1, last - before - 1)) &&
        all_digits(b.substr(last + 1)))
      joined = std::string(b.substr(0, last)) + "." + std::string(b.substr(last + 1));
  }
  if (!joined && !long_context) return std::nullopt;
  std::string result = joined ? *joined : std::string(b);
  if (long_context) result += "-1m";
  if (result == t) return std::nullopt;
  return result;
}

Json normalize_copilot_request_model(Json body) {
  if (auto model = JsonView(body)["model"].string()) {
    if (auto rewritten = copilot_model_id_from_claude(*model)) {
      log::debug("[CopilotNormalizer] {} → {}", *model, *rewritten);
      body.get_object()["model"] = *rewritten;
    }
  }
  return body;
}

std::optional<std::string> resolve_copilot_model(std::string_view model,
                                                 std::span<const std::string> model_ids) {
  const auto rewritten = copilot_model_id_from_claude(model);
  const std::string n = rewritten.value_or(std::string(model));
  for (const std::string& id : model_ids) {
    if (!equals_ignore_case(id, n)) continue;
    if (rewritten && *rewritten != model) return n;
    return std::nullopt;
  }
  auto family = claude_model_family(n);
  if (!family) return std::nullopt;
  auto choose = [&](bool long_context) -> const std::string* {
    const std::string* chosen = nullptr;
    std::pair<std::uint32_t, std::uint32_t> best{};
    for (const std::string& id : model_ids) {
      if (!model_entry_id_matches(*family, long_context, id)) continue;
      auto version = parse_claude_model_version(id);
      if (!version) continue;
      if (!chosen || *version >= best) {  // the later entry wins a tie
        chosen = &id;
        best = *version;
      }
    }
    return chosen;
  };
  const bool long_context = n.ends_with("-1m");
  const std::string* chosen = choose(long_context);
  if (!chosen && long_context) chosen = choose(false);
  if (!chosen || equals_ignore_case(*chosen, model)) return std::nullopt;
  return *chosen;
}

}  // namespace quilvane
