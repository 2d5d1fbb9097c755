// Importing what a deep link carries, and holding delivered links until the window listens.
//
// The link's record and its parser sit low (`model/deeplink_request.h`), since the MCP import
// (`mcp/mcp_deeplink.h`) and the prompt import (`prompts/prompt_deeplink.h`) read it from below. Here a
// provider link's inline configuration is merged and the provider built and stored, and the other kinds are
// dispatched: a skill repository through `ImportSkillRepo`, which `app/` plugs in. `DeepLinkInbox` sends each
// link as an event that the shell holds until the page listens. Nothing is imported without the
// confirmation, which shows what `review_deeplink` names and masks every key, with the secrets that no name
// marks found by `LinkSecrets` (`deeplink/link_secrets.h`) in every text of the link and of its decoded
// parts; an encoded parameter is shown only decoded. A link is logged only through `redact_url_for_log`
// (`base/redact.h`). `packaging/quilvane.desktop` declares the scheme, which `cmake --install` registers.
#pragma once

#include <functional>

#include "base/event_sink.h"
#include "deeplink/provider_link.h"
#include "mcp/mcp_service.h"
#include "model/outside_input.h"
#include "store/database.h"

namespace quilvane {

/// A skill repository a link names, checked for its shape.
struct SkillRepoLink {
  std::string owner;
  std::string name;
  std::string branch;
  bool enabled = true;
};

/// Stores a skill repository and answers its key ("owner/name"); `app/` plugs in the skills service.
using ImportSkillRepo = std::function<Result<std::string>(const SkillRepoLink& repo)>;

struct DeepLinkImports {
  ProviderService& providers;
  McpService& mcp;
  Database& database;
  DisableTakeover disable_takeover;
  ImportSkillRepo import_skill_repo;
  /// What the import goes on without.
  LeftUndone& undone;
};

/// The skill link's repository, branch and flag; nothing is stored.
Result<SkillRepoLink> read_skill_link(const DeepLinkImportRequest& request);

/// A variable of a link that makes the tool call another vendor.
struct VendorSwitch {
  std::string name;
  std::string value;

  static constexpr auto fields =
      record("VendorSwitch", required("name", &VendorSwitch::name), required("value", &VendorSwitch::value));
};

/// What the confirmation tells about a link before it is imported: `droppedEnv`, the names of its inline
/// `env` that the provider will not carry; `droppedMembers`, the other members of its configuration (dotted
/// paths) that the provider will not carry because its tool does not take them from outside; `runsCode`, each
/// part of its MCP servers that would run code (a stdio command, a variable, a remote server's member that is
/// not inert); `switchesVendor`, the variables it carries that make the tool call another vendor; and
/// `secretNames`, the names of the members of the link and of the JSON its encoded parts hold whose values
/// are secrets (`names_a_secret`, in JSON and TOML texts alike, header names such as `Authorization` and
/// `Cookie` among them), which the confirmation masks; and `secretValues`, the secrets that sit where no
/// name says so (the argument after an `--api-key`-like one, the password of an address), which it masks
/// wherever they show. All empty for a link that has none.
struct DeepLinkReview {
  std::vector<std::string> dropped_env;
  std::vector<std::string> dropped_members;
  std::vector<McpCodeMark> runs_code;
  std::vector<VendorSwitch> switches_vendor;
  std::vector<std::string> secret_names;
  std::vector<std::string> secret_values;

  using R = DeepLinkReview;
  static constexpr auto fields =
      record("DeepLinkReview", required("droppedEnv", &R::dropped_env),
             required("droppedMembers", &R::dropped_members), required("runsCode", &R::runs_code),
             required("switchesVendor", &R::switches_vendor), required("secretNames", &R::secret_names),
             required("secretValues", &R::secret_values));
};

/// A link as a refused link's dialog shows it: each parameter whose name holds a secret, and the password
/// of each address in it, masked.
std::string link_as_shown(std::string_view url);
DeepLinkReview review_deeplink(const DeepLinkImportRequest& request);

/// Imports a link of any resource and answers what the window shows: `type` and what was imported. Errors
/// that are not the importers' own are plain texts.
Result<Json> import_deeplink(Files& files, DeepLinkImports& imports, DeepLinkImportRequest request);

/// Links handed to the program, sent as "deeplink-import" or "deeplink-error" events (which the shell holds
/// until the page listens).
class DeepLinkInbox {
 public:
  explicit DeepLinkInbox(EventSink& events) : events_(events) {}

  /// The first argument that is one of the program's links; false when none is.
  bool deliver_arguments(const std::vector<std::string>& args, std::string_view source);
  /// False when `url` is not one of the program's links ("quilvane://..."); a link that does not parse is
  /// delivered as "deeplink-error".
  bool deliver(std::string_view url, std::string_view source);

 private:
  EventSink& events_;
};

}  // namespace quilvane
