// Profiles (projects in the window): a named capture of one tool's provider, MCP servers, skills and prompt,
// applied again in one step.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "base/told.h"
#include "mcp/mcp_service.h"
#include "providers/provider_service.h"
#include "store/library_store.h"

namespace quilvane {

/// The tools a profile can be captured for, by their ids, in the order they are walked.
inline constexpr std::array<std::string_view, 3> kProfileScopes = {"claude", "claude-desktop", "codex"};

/// One value for each scope; absent means nothing was captured.
template <class T>
struct PerScope {
  std::optional<T> claude;
  std::optional<T> claude_desktop;
  std::optional<T> codex;

  bool operator==(const PerScope&) const = default;
  std::optional<T>& at(std::string_view scope) {
    return scope == "claude" ? claude : scope == "codex" ? codex : claude_desktop;
  }
  const std::optional<T>& at(std::string_view scope) const { return const_cast<PerScope*>(this)->at(scope); }

  static constexpr auto fields =
      record("PerApp", defaulted("claude", &PerScope::claude),
             defaulted("claude-desktop", &PerScope::claude_desktop), defaulted("codex", &PerScope::codex));
};

struct ProfilePayload {
  PerScope<std::string> providers;
  PerScope<std::vector<std::string>> mcp;
  PerScope<std::vector<std::string>> skills;
  PerScope<std::string> prompts;

  bool operator==(const ProfilePayload&) const = default;
  static constexpr auto fields =
      record("ProfilePayload", defaulted("providers", &ProfilePayload::providers),
             defaulted("mcp", &ProfilePayload::mcp), defaulted("skills", &ProfilePayload::skills),
             defaulted("prompts", &ProfilePayload::prompts));
};

struct Profile {
  std::string id;
  std::string name;
  ProfilePayload payload;
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;

  static constexpr auto fields =
      record("Profile", required("id", &Profile::id), required("name", &Profile::name),
             required("payload", &Profile::payload), optional("createdAt", &Profile::created_at).omit_none(),
             optional("updatedAt", &Profile::updated_at).omit_none());
};

struct ProfileApplyResult {
  std::vector<Warning> warnings;
  /// No tool is taken over by the proxy any more.
  bool stop_proxy = false;
};

/// What a profile changes that lives in services beside this one; `app/` or the commands plug them in.
struct ProfileHooks {
  /// Gives the tool's files back from the proxy and clears its takeover.
  std::function<Result<>(AppType app, LeftUndone& undone)> release_takeover;
  std::function<Result<>(AppType app, std::string_view prompt_id, LeftUndone& undone)> enable_prompt;
  std::function<Result<>(std::string_view skill_id, AppType app, bool enabled, LeftUndone& undone)>
      set_skill_enabled;
  std::function<bool()> any_taken_over;
};

/// Fails with "Unknown profile scope: {}" for anything but the three ids.
Result<std::string> parse_profile_scope(std::string_view text);

class ProfileService {
 public:
  ProfileService(Database& database, ProviderService& providers, McpService& mcp, ProfileHooks hooks)
      : database_(database), providers_(providers), mcp_(mcp), hooks_(std::move(hooks)) {}

  Result<ProfilePayload> snapshot(std::string_view scope);
  Result<ProfileRow> create(std::string_view name, std::string_view scope);
  Result<ProfileRow> update(std::string_view id, std::optional<std::string_view> name, bool resnapshot,
                            std::optional<std::string_view> scope);
  Result<> remove(std::string_view id);
  Result<std::vector<Profile>> list();
  /// Each scope's current profile id, or null.
  /// Each scope's current profile, under the scope's name as the window spells it.
  Result<std::map<std::string, std::optional<std::string>>> current_ids();
  Result<> clear_current(std::string_view scope);
  Result<ProfileApplyResult> apply(Files& files, std::string_view id, std::string_view scope,
                                   LeftUndone& undone);

 private:
  /// The steps of `apply`, each for what the profile holds of the scope: each that cannot be made is a
  /// warning, and the rest go on.
  Result<> apply_provider(Files& files, std::string_view scope, AppType app, const std::string& provider,
                          std::vector<Warning>& warnings, LeftUndone& undone);
  Result<> apply_mcp(Files& files, std::string_view scope, AppType app,
                     const std::vector<std::string>& wanted, std::vector<Warning>& warnings,
                     LeftUndone& undone);
  Result<> apply_skills(std::string_view scope, AppType app, const std::vector<std::string>& wanted,
                        std::vector<Warning>& warnings, LeftUndone& undone);
  Result<> apply_prompt(std::string_view scope, AppType app, const std::string& prompt,
                        std::vector<Warning>& warnings, LeftUndone& undone);

  Database& database_;
  ProviderService& providers_;
  McpService& mcp_;
  ProfileHooks hooks_;
};

/// The payload of a stored row; one that cannot be read is empty.
Profile profile_from_row(const ProfileRow& row);

}  // namespace quilvane
