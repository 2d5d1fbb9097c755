#include "quota/opencode_models.h"

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "platform/tool_cli.h"
#include "settings/tool_paths.h"
#include "tools/tool_location.h"

namespace quilvane::quota {

namespace {

bool is_provider_char(char c) { return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_'; }
// A model id holds no white space and no control character (C0, DEL or C1) once the line is trimmed.
bool is_model_id(std::string_view model) {
  while (!model.empty()) {
    const Utf8Char next = decode_utf8(model);
    const char32_t c = next.code_point;
    if (is_white_space(c) || c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    model.remove_prefix(next.size);
  }
  return true;
}

}  // namespace

std::vector<OpenCodeProviderModel> parse_opencode_model_lines(std::string_view output) {
  std::vector<OpenCodeProviderModel> models;
  for (std::string_view line : split(output, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    const auto slash = line.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view provider = line.substr(0, slash);
    const std::string_view model = line.substr(slash + 1);
    if (provider.empty() || model.empty() ||
        !std::all_of(provider.begin(), provider.end(), is_provider_char) || !is_model_id(model)) {
      continue;
    }
    models.push_back({std::string(provider), std::string(model)});
  }
  std::sort(models.begin(), models.end());
  models.erase(std::unique(models.begin(), models.end()), models.end());
  return models;
}

namespace {

/// OpenCode could not list its models: why, in both languages, with what it said where it said anything.
AppError models_not_listed(std::string_view detail) {
  if (detail.empty()) {
    return AppError::localized("opencode.models_not_listed", "无法读取 OpenCode 的模型列表",
                               "Failed to load OpenCode models");
  }
  return AppError::localized("opencode.models_not_listed",
                             fmt::format("无法读取 OpenCode 的模型列表: {}", detail),
                             fmt::format("Failed to load OpenCode models: {}", detail));
}

}  // namespace

Result<std::vector<OpenCodeProviderModel>> discover_opencode_models() {
  const std::string config_dir = get_opencode_config_dir().string();
  auto output =
      run_tool_command("opencode", {"models"}, std::chrono::seconds(20),
                       {{"OPENCODE_CONFIG_DIR", config_dir}, {"OPENCODE_DISABLE_PROJECT_CONFIG", "true"}},
                       // It runs in its configuration folder, when there is one yet.
                       std::filesystem::is_directory(config_dir) ? config_dir : std::string());
  if (!output) return fail(models_not_listed(output.error()));
  if (output->exit_code == 0)
    return parse_opencode_model_lines(decode_process_output(output->standard_output));
  std::string detail(trim(decode_process_output(output->standard_error)));
  if (detail.empty()) detail = trim(decode_process_output(output->standard_output));
  return fail(models_not_listed(detail));
}

}  // namespace quilvane::quota
