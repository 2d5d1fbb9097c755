// A provider's usage script: the template variables filled in, the request it declares checked against
// the provider's base URL and sent by us, and what its extractor makes of the answer checked. The script's
// two runs happen in the engine's own short-lived process (`quilvane-script-runner`).
//
// Each phase runs in a fresh runner, fed the script on its standard input with an empty environment; the
// runner stops the script at 5 s and tells it as the time running out, and this side kills a runner still
// running at 10 s (`kRunnerLimit`). Values reach the script escaped as string contents, in one pass. The
// runner's output is bounded by the engine's heap: a runner that prints more is stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/json.h"
#include "model/provider.h"

namespace quilvane::quota {

/// Replaces `{{apiKey}}`, `{{baseUrl}}` and, when given, `{{accessToken}}` and `{{userId}}` in one pass: a
/// value is written as the inside of a JavaScript string (backslash, quotes, backtick, "${" and line breaks
/// escaped), so that it stays data, and a placeholder inside a value is not replaced again.
std::string apply_usage_template(std::string_view code, std::string_view api_key, std::string_view base_url,
                                 std::optional<std::string_view> access_token,
                                 std::optional<std::string_view> user_id);

Result<> validate_usage_base_url(std::string_view base_url);
Result<> validate_usage_request_url(std::string_view request_url, std::string_view base_url, bool custom);
Result<> validate_usage_result(const Json& value);
Result<> validate_usage_object(const Json& value);
/// The checked value as usage items.
std::vector<UsageData> read_usage_items(const Json& value);

struct UsageScriptRun {
  std::string code;
  std::string api_key;
  std::string base_url;
  std::uint64_t timeout_seconds = 10;
  std::optional<std::string> access_token;
  std::optional<std::string> user_id;
  std::optional<std::string> template_type;
};

/// A result, also for most failures (in the user's language); an error only when the request could not be
/// sent or read, or the items could not be read.
Task<Result<UsageResult>> execute_usage_script(UsageScriptRun run);

/// Where the engine's helper program is: the one set, else beside this program, else where the build put it.
std::string script_runner_path();
/// For tests: another helper program, or nothing for the usual one.
void set_script_runner_path(std::optional<std::string> path);

}  // namespace quilvane::quota
