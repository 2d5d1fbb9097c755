/*
 * Decides image support from a declared flag or, failing that, a fixed list of text-only names.
 * The list lookup and the name comparison both normalise a name first and then look at what
 * follows its last slash, so letter case and provider prefixes do not matter.
 */
#include "model/model_image_support.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/text.h"

namespace quilvane {
namespace {

// Entries must be lower-case, without a slash or "[1m]", as the lookup compares them exactly with
// a normalised last segment.
constexpr std::array<std::string_view, 28> kTextOnlyModels = {
    "ark-code-latest",
    "deepseek-chat",
    "deepseek-reasoner",
    "deepseek-v4-flash",
    "deepseek-v4-pro",
    "glm-5.1",
    "glm-5.2",
    "glm-5.3",
    "kat-coder",
    "kat-coder-pro",
    "kat-coder-pro v1",
    "kat-coder-pro v2",
    "kat-coder-pro-v1",
    "kat-coder-pro-v2",
    "ling-2.5-1t",
    "longcat-2.0",
    "longcat-flash-chat",
    "minimax-m2.7",
    "minimax-m2.7-highspeed",
    "mimo-v2.5-pro",
    "qwen3-coder-480b",
    "qwen3-coder-480b-a35b-instruct",
    "qwen3-coder-flash",
    "qwen3-coder-next",
    "qwen3-coder-plus",
    "step-3.5-flash",
    "step-3.5-flash-2603",
    "us.deepseek.r1-v1",
};

}  // namespace

std::string normalize_model_name(std::string_view name) {
  name = trim(name);
  while (auto rest = strip_prefix(name, "models/")) name = *rest;
  std::string lower = ascii_lower(trim(name));
  // Checked after lower-casing so that "[1M]" matches too: " GLM-5.1 [1M]" ends as "glm-5.1", and
  // a bare "[1m]" as an empty name.
  if (lower.size() > 3 && lower.ends_with("[1m]"))
    lower = std::string(trim(std::string_view(lower).substr(0, lower.size() - 4)));
  return lower;
}

namespace {

// The result points into `name`, so the caller's string must outlive it.
std::string_view last_segment(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

bool model_names_match(std::string_view first, std::string_view second) {
  const std::string a = normalize_model_name(first);
  const std::string b = normalize_model_name(second);
  // Two blank names would otherwise compare equal.
  if (a.empty() || b.empty()) return false;
  // "x/m" and "y/m" match as well, since the provider segment is dropped from both.
  return a == b || last_segment(a) == last_segment(b) || a == last_segment(b) || last_segment(a) == b;
}

ImageSupport model_image_support(std::string_view model, std::optional<bool> declared,
                                 bool use_name_heuristic) {
  if (declared) return *declared ? ImageSupport::Supported : ImageSupport::Unsupported;
  if (!use_name_heuristic) return ImageSupport::Unknown;
  const std::string name = normalize_model_name(model);
  const std::string_view last = last_segment(name);
  return std::ranges::find(kTextOnlyModels, last) != kTextOnlyModels.end() ? ImageSupport::Unsupported
                                                                           : ImageSupport::Unknown;
}

}  // namespace quilvane
