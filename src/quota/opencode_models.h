// The models that OpenCode itself knows, from its own `opencode models`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"

namespace quilvane::quota {

struct OpenCodeProviderModel {
  std::string provider_id;
  std::string model_id;

  auto operator<=>(const OpenCodeProviderModel&) const = default;
  using Self = OpenCodeProviderModel;
  static constexpr auto fields = record("OpenCodeProviderModel", required("providerId", &Self::provider_id),
                                        required("modelId", &Self::model_id));
};

/// The "provider/model" lines of the output: sorted, without repeats; other lines skipped.
std::vector<OpenCodeProviderModel> parse_opencode_model_lines(std::string_view output);

/// Runs `opencode models` against OpenCode's configuration folder (20 s at most). Blocking.
Result<std::vector<OpenCodeProviderModel>> discover_opencode_models();

}  // namespace quilvane::quota
