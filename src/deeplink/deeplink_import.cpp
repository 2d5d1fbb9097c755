#include "deeplink/deeplink_import.h"

#include <set>

#include "base/log.h"
#include "base/text.h"
#include "mcp/mcp_deeplink.h"
#include "prompts/prompt_deeplink.h"
#include "providers/provider_rules.h"
#include "skills/skill_refs.h"

namespace quilvane {
Result<SkillRepoLink> read_skill_link(const DeepLinkImportRequest& request) {
  if (request.resource != "skill") {
    return fail(AppError::invalid_input(fmt::format("Expected skill resource, got '{}'", request.resource)));
  }
  if (!request.repo) return fail(AppError::invalid_input("Missing 'repo' field for skill"));
  const auto pieces = split(*request.repo, "/");
  if (pieces.size() != 2) {
    return fail(AppError::invalid_input(
        fmt::format("Invalid repo format: expected 'owner/name', got '{}'", *request.repo)));
  }
  SkillRepoLink repo{std::string(pieces[0]), std::string(pieces[1]), request.branch.value_or("main"),
                     request.enabled.value_or(true)};
  if (!validate_git_ref(repo.owner, repo.name, repo.branch)) {
    return fail(AppError::invalid_input(fmt::format("Invalid skill repository reference: '{}/{}' branch '{}'",
                                                    repo.owner, repo.name, repo.branch)));
  }
  return repo;
}

namespace {

/// The names of the members at any depth of `value` that hold a secret.
void collect_secret_names(const Json& value, std::set<std::string>& names) {
  if (const JsonObject* object = value.if_object()) {
    for (const auto& member : *object) {
      if (names_a_secret(member.key())) names.emplace(member.key());
      collect_secret_names(member.value(), names);
    }
  } else if (const JsonArray* array = value.if_array()) {
    for (const Json& item : *array) collect_secret_names(item, names);
  }
}

/// What the link and the JSON its encoded parts hold names as secrets, for the confirmation to mask.
JsonArray link_secret_names(const DeepLinkImportRequest& request) {
  std::set<std::string> names;
  collect_secret_names(to_json(request), names);
  const std::pair<std::string_view, const std::optional<std::string>*> encoded[] = {
      {"config", &request.config}, {"usage_script", &request.usage_script}, {"content", &request.content}};
  for (const auto& [field, text] : encoded) {
    if (!*text) continue;
    const auto bytes = decode_deeplink_base64(field, **text);
    if (!bytes) continue;
    if (const auto parsed = parse_json(*bytes)) collect_secret_names(*parsed, names);
  }
  JsonArray out;
  for (const std::string& name : names) out.emplace_back(name);
  return out;
}

}  // namespace

Json review_deeplink(const DeepLinkImportRequest& request) {
  JsonArray dropped;
  for (const std::string& name : link_env_dropped(request)) dropped.emplace_back(name);
  JsonArray members;
  for (const std::string& name : link_members_dropped(request)) members.emplace_back(name);
  JsonArray marks;
  for (const McpCodeMark& mark : mcp_link_code_marks(request)) {
    marks.emplace_back(
        JsonObject{{"server", mark.server}, {"kind", mark.kind}, {"name", mark.name}, {"value", mark.value}});
  }
  JsonArray vendors;
  for (const auto& [name, value] : link_env_vendor_switches(request))
    vendors.emplace_back(JsonObject{{"name", name}, {"value", value}});
  return JsonObject{{"droppedEnv", std::move(dropped)},
                    {"droppedMembers", std::move(members)},
                    {"runsCode", std::move(marks)},
                    {"switchesVendor", std::move(vendors)},
                    {"secretNames", link_secret_names(request)}};
}

Result<Json, std::string> import_deeplink(DeepLinkImports& imports, DeepLinkImportRequest request) {
  log::info("Importing {} resource from deep link", request.resource);
  auto text = [](const AppError& error) { return error.text(); };
  if (request.resource == "mcp") {
    auto result = import_mcp_from_deeplink(imports.mcp, request);
    if (!result) return fail(text(result.error()));
    JsonArray ids;
    for (const auto& id : result->imported_ids) ids.emplace_back(id);
    return Json(JsonObject{{"type", "mcp"},
                           {"importedCount", result->imported_ids.size()},
                           {"importedIds", std::move(ids)},
                           {"failed", to_json(result->failed)}});
  }
  if (request.resource == "skill") {
    auto repo = read_skill_link(request);
    if (!repo) return fail(text(repo.error()));
    if (!imports.import_skill_repo) return fail(std::string("Skill repositories cannot be imported here"));
    auto key = imports.import_skill_repo(*repo);
    if (!key) return fail(text(key.error()));
    log::info("Successfully added skill repo '{}/{}'", repo->owner, repo->name);
    return Json(JsonObject{{"type", "skill"}, {"key", *key}});
  }
  if (request.resource == "prompt") {
    auto id = import_prompt_from_deeplink(imports.database, request);
    if (!id) return fail(text(id.error()));
    return Json(JsonObject{{"type", "prompt"}, {"id", *id}});
  }
  if (request.resource != "provider")
    return fail(fmt::format("Unsupported resource type: {}", request.resource));
  auto id = import_provider_from_deeplink(imports.providers, imports.database, imports.disable_takeover,
                                          std::move(request));
  if (!id) return fail(text(id.error()));
  return Json(JsonObject{{"type", "provider"}, {"id", *id}});
}

bool DeepLinkInbox::deliver_arguments(const std::vector<std::string>& args, std::string_view source) {
  for (const std::string& arg : args) {
    if (deliver(arg, source)) return true;
  }
  return false;
}

bool DeepLinkInbox::deliver(std::string_view url, std::string_view source) {
  if (!url.starts_with("quilvane://")) return false;
  log::info("✓ Deep link URL detected from {}: {}", source, redact_deeplink_for_log(url));
  std::pair<std::string, Json> event;
  if (auto request = parse_deeplink_url(url)) {
    const auto shown = [](const std::optional<std::string>& value) {
      return value ? fmt::format("Some({:?})", *value) : std::string("None");
    };
    log::info("✓ Successfully parsed deep link: resource={}, app={}, name={}", request->resource,
              shown(request->app), shown(request->name));
    event = {"deeplink-import", to_json(*request)};
  } else {
    log::error("✗ Failed to parse deep link URL: {}", request.error());
    event = {"deeplink-error", JsonObject{{"url", url}, {"error", request.error().text()}}};
  }
  // The shell holds the event until the page listens: a link that starts the program reaches its window.
  events_.emit(event.first, event.second);
  if (event.first == "deeplink-import") log::info("✓ Emitted deeplink-import event to frontend");
  return true;
}

}  // namespace quilvane
