/*
 * Takes a link from its raw text to stored data in separate steps. The inbox parses the text and
 * emits one event, which carries either the parsed request or the error with a masked copy of the
 * link. The review and the import each start from a parsed request, and neither calls the other,
 * so showing the review first is up to the caller. The import picks an importer by the request's
 * resource and answers with JSON whose "type" names the branch taken.
 */
#include "deeplink/deeplink_import.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "deeplink/link_secrets.h"
#include "mcp/mcp_deeplink.h"
#include "model/core_events.h"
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
  // "a/b/c" gives three pieces and is refused here; what the two pieces hold is left to the
  // reference check below.
  if (pieces.size() != 2) {
    return fail(AppError::invalid_input(
        fmt::format("Invalid repo format: expected 'owner/name', got '{}'", *request.repo)));
  }
  // The defaults stand in only for absent fields: a branch that is present but empty stays empty
  // and goes to the check as it is.
  SkillRepoLink repo{std::string(pieces[0]), std::string(pieces[1]), request.branch.value_or("main"),
                     request.enabled.value_or(true)};
  if (!validate_git_ref(repo.owner, repo.name, repo.branch)) {
    return fail(AppError::invalid_input(fmt::format("Invalid skill repository reference: '{}/{}' branch '{}'",
                                                    repo.owner, repo.name, repo.branch)));
  }
  return repo;
}

namespace {

// One fixed width for every secret, so the mask does not tell how long the hidden text is.
constexpr std::string_view kMask = "••••••••";

/// The parameters that carry a text encoded in Base64: shown decoded by the confirmation, never as they came.
bool encoded_parameter(std::string_view name) {
  return name == "config" || name == "usageScript" || name == "usage_script" || name == "content";
}

}  // namespace

std::string link_as_shown(std::string_view url) {
  const std::size_t query = url.find('?');
  if (query == std::string_view::npos) return std::string(url);
  std::string shown(url.substr(0, query + 1));
  bool first = true;
  for (const std::string_view pair : split(url.substr(query + 1), "&")) {
    if (!first) shown += '&';
    first = false;
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) {
      shown += pair;
      continue;
    }
    const std::string_view name = pair.substr(0, equals);
    // Decoded first, because the search looks for readable marks such as "://", "=" and spaces,
    // which a link may carry percent-encoded.
    std::string value = percent_decode(pair.substr(equals + 1));
    shown += name;
    shown += '=';
    LinkSecrets secrets;
    secrets.text(value);
    // The name alone decides here and hides the whole value, whatever the search found in it.
    if (names_a_credential(name) || encoded_parameter(name)) {
      shown += kMask;
    } else if (!secrets.values.empty()) {
      // The longest first, so that a secret that holds another is masked whole; the masks as they read,
      // the text between them as it would stand in a link.
      std::vector<std::string> longest_first(secrets.values.begin(), secrets.values.end());
      std::ranges::sort(longest_first, [](const auto& a, const auto& b) { return a.size() > b.size(); });
      // With the secrets "abc" and "abcdef", masking "abc" first would leave "def" readable after
      // the mask.
      for (const std::string& secret : longest_first) value = replace_all(value, secret, kMask);
      bool first_piece = true;
      for (const std::string_view piece : split(value, kMask)) {
        if (!std::exchange(first_piece, false)) shown += kMask;
        shown += percent_encode(piece, ":/@?=&,#");
      }
    } else {
      // The text as it came, not the decoded value: a "%26" inside it must not turn into an "&"
      // that reads as a new parameter.
      shown += pair.substr(equals + 1);
    }
  }
  return shown;
}

DeepLinkReview review_deeplink(const DeepLinkImportRequest& request) {
  DeepLinkReview review{.dropped_env = link_env_dropped(request),
                        .dropped_members = link_members_dropped(request),
                        .runs_code = mcp_link_code_marks(request)};
  LinkSecrets secrets = link_secrets(request);
  review.secret_names.assign(secrets.names.begin(), secrets.names.end());
  review.secret_values.assign(secrets.values.begin(), secrets.values.end());
  for (auto& [name, value] : link_env_vendor_switches(request))
    review.switches_vendor.push_back({std::move(name), std::move(value)});
  return review;
}

Result<Json> import_deeplink(Files& files, DeepLinkImports& imports, DeepLinkImportRequest request) {
  log::info("Importing {} resource from deep link", request.resource);
  if (request.resource == "mcp") {
    // A link can succeed in part: servers that failed are returned under "failed" beside the
    // imported ids, and only an error of the whole call ends the import here.
    const auto result = TRY(import_mcp_from_deeplink(files, imports.mcp, request, imports.undone));
    JsonArray ids;
    for (const auto& id : result.imported_ids) ids.emplace_back(id);
    return Json(JsonObject{{"type", "mcp"},
                           {"importedCount", result.imported_ids.size()},
                           {"importedIds", std::move(ids)},
                           {"failed", to_json(result.failed)}});
  }
  if (request.resource == "skill") {
    const auto repo = TRY(read_skill_link(request));
    // Calling an empty std::function throws, so a program that plugs in no skill importer gets an
    // ordinary error instead.
    if (!imports.import_skill_repo)
      return fail(AppError::message("Skill repositories cannot be imported here"));
    const std::string key = TRY(imports.import_skill_repo(repo));
    log::info("Successfully added skill repo '{}/{}'", repo.owner, repo.name);
    return Json(JsonObject{{"type", "skill"}, {"key", key}});
  }
  if (request.resource == "prompt") {
    const std::string id = TRY(import_prompt_from_deeplink(files, imports.database, request, imports.undone));
    return Json(JsonObject{{"type", "prompt"}, {"id", id}});
  }
  if (request.resource != "provider")
    // In the import's own English words, the window's Chinese beside them.
    return fail(AppError::localized("deeplink.unsupported_resource",
                                    fmt::format("不支持的资源类型: {}", request.resource),
                                    fmt::format("Unsupported resource type: {}", request.resource)));
  // The last use of the request, so it can be moved; the branches above still read its fields.
  const std::string id =
      TRY(import_provider_from_deeplink(files, imports.providers, imports.database, imports.disable_takeover,
                                        std::move(request), imports.undone));
  return Json(JsonObject{{"type", "provider"}, {"id", id}});
}

bool DeepLinkInbox::deliver_arguments(const std::vector<std::string>& args, std::string_view source) {
  for (const std::string& arg : args) {
    // Stops at the first link, even one that fails to parse, since that too is delivered as an
    // event; later arguments are not looked at.
    if (deliver(arg, source)) return true;
  }
  return false;
}

bool DeepLinkInbox::deliver(std::string_view url, std::string_view source) {
  if (!url.starts_with("quilvane://")) return false;
  log::info("✓ Deep link URL detected from {}: {}", source, redact_deeplink_for_log(url));
  // Filled by both branches below, so each link that passes the scheme test emits exactly one
  // event.
  std::pair<std::string, Json> event;
  if (auto request = parse_deeplink_url(url)) {
    const auto shown = [](const std::optional<std::string>& value) {
      return value ? fmt::format("Some({:?})", *value) : std::string("None");
    };
    log::info("✓ Successfully parsed deep link: resource={}, app={}, name={}", request->resource,
              shown(request->app), shown(request->name));
    event = {std::string(kDeepLinkImport.name), event_payload(kDeepLinkImport, *request)};
  } else {
    log::error("✗ Failed to parse deep link URL: {}", request.error());
    // The window gets the masked link rather than the raw one, since a link that does not parse
    // can still hold keys.
    event = {std::string(kDeepLinkError.name),
             event_payload(kDeepLinkError,
                           {link_as_shown(url), request.error().text(), told_failure(request.error())})};
  }
  // The shell holds the event until the page listens: a link that starts the program reaches its window.
  events_.emit(event.first, event.second);
  if (event.first == kDeepLinkImport.name) log::info("✓ Emitted deeplink-import event to frontend");
  // True means the link was taken, not that it parsed; false comes only from the scheme test.
  return true;
}

}  // namespace quilvane
