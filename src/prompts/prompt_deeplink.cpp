/*
 * Turns a deep link's prompt request into a stored prompt entry. The request first passes a chain
 * of checks (resource, app, name, content, base64, UTF-8), and nothing is stored until all of them
 * hold. Storing and enabling are then left to the prompt service, in that order, because enabling
 * looks the entry up by its id.
 */
#include "prompts/prompt_deeplink.h"

#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "prompts/prompt_service.h"

namespace quilvane {
namespace {

std::unexpected<AppError> invalid(std::string message) { return fail(AppError::invalid_input(message)); }

// Joins the lower-cased letters, digits, '-' and '_' of the name with the time: "My Prompt_1" at
// 1700000000000 gives "myprompt_1-1700000000000". A name without such characters leaves "-" and
// the time.
std::string id_from_name(std::string_view name, std::int64_t millis) {
  std::string kept;
  while (!name.empty()) {
    const Utf8Char c = decode_utf8(name);
    if (is_alphanumeric(c.code_point) || c.code_point == '-' || c.code_point == '_') {
      kept.append(name.substr(0, c.size));
    }
    name.remove_prefix(c.size);
  }
  return fmt::format("{}-{}", to_lower(kept), millis);
}

}  // namespace

Result<std::string> import_prompt_from_deeplink(Files& files, Database& database,
                                                const DeepLinkImportRequest& request, LeftUndone& undone) {
  if (request.resource != "prompt") {
    return invalid(fmt::format("Expected prompt resource, got '{}'", request.resource));
  }
  if (!request.app) return invalid("Missing 'app' field for prompt");
  if (!request.name) return invalid("Missing 'name' field for prompt");
  auto app = parse_app_type(*request.app);
  if (!app) return invalid(fmt::format("Invalid app type: {}", *request.app));
  if (!request.content) return invalid("Missing 'content' field for prompt");
  std::string content = TRY(decode_deeplink_base64("content", *request.content));
  if (!is_valid_utf8(content)) {
    return invalid(fmt::format("Invalid UTF-8 in content: invalid byte at {}", valid_utf8_prefix(content)));
  }
  const std::int64_t millis = now_unix_millis();
  Prompt prompt;
  prompt.id = id_from_name(*request.name, millis);
  prompt.name = *request.name;
  prompt.content = std::move(content);
  prompt.description = request.description;
  prompt.created_at = millis;
  prompt.updated_at = millis;
  const std::string id = prompt.id;
  TRY(upsert_prompt_for_app(files, database, *app, id, std::move(prompt), undone));
  // The entry is already stored at this point, so when enabling fails the caller gets an error
  // while the entry remains.
  if (request.enabled == true) {
    TRY(enable_prompt_for_app(files, database, *app, id, undone));
    log::info("Successfully imported and enabled prompt '{}' for {}", *request.name, *request.app);
  } else {
    log::info("Successfully imported prompt '{}' for {} (disabled)", *request.name, *request.app);
  }
  return id;
}

}  // namespace quilvane
