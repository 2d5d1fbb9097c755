// A tool whose providers can be signed in with an account's login instead of a key of their own. A switch to
// or from such a provider writes the account's login into the tool's files, first takes over what the tool
// refreshed in the login it leaves and clears that login after; a failed step puts the files back. The tool's
// own sign-in (its official provider) is told apart from a provider with a key, which must be complete before
// it replaces the login. The provider service hands these steps to the tool's facet.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/told.h"
#include "model/provider.h"
#include "projection/live_settings.h"

namespace quilvane {

/// What the provider service lends the facet for one change of the tool's provider: the note that a kill
/// leaves for the next start, the device's and the database's current marks, and the proxy's takeover.
class SwitchSteps {
 public:
  virtual ~SwitchSteps() = default;
  /// With `files`, what the switch's held writes change in the files (`noted_file_changes`).
  virtual Result<> note_switch(std::string_view provider_id, bool mark_local,
                               const Json* files = nullptr) = 0;
  virtual void forget_switch_note() = 0;
  virtual std::optional<std::string> local_current() = 0;
  virtual Result<> set_local_current(const std::optional<std::string>& provider_id) = 0;
  virtual Result<> set_current(std::string_view provider_id) = 0;
  /// Whether the proxy's takeover is plugged in at all.
  virtual bool has_takeover() = 0;
  /// Whether the tool's live files point at the proxy with its placeholder key.
  virtual bool live_has_placeholder() = 0;
  /// Replaces the tool's live backup; a backup holding the login of `leaving_account` does not keep it.
  virtual Result<> update_live_backup(const Provider& provider,
                                      std::optional<std::string> leaving_account) = 0;
  /// Rewrites the taken-over files for the provider.
  virtual Result<> refresh_takeover_live(const Provider& provider) = 0;
  virtual void resync_mcp() = 0;
  /// Puts the MCP servers into the provider's file as a held write of it holds it, where that file holds
  /// them, so that the write of the file holds both.
  virtual void servers_into(Files& held) = 0;
  /// What the change goes on without is named here.
  virtual LeftUndone& undone() = 0;
};

/// The steps that read or write the tool's files take the handle of the plan the change runs under.
class LoginFacet {
 public:
  virtual ~LoginFacet() = default;

  /// The account the provider is signed in with; none for a provider with a key of its own.
  virtual std::optional<std::string> account_of(const Provider& provider) const = 0;
  /// Whether the provider is the tool's own sign-in, which the proxy may still carry.
  virtual bool own_sign_in(const Provider& provider) const = 0;
  /// As a provider is saved: a binding to the tool's sign-in that names no account takes the default account,
  /// as the proxy takes it; refused, saying so, where none is signed in.
  virtual Result<> name_default_account(const Projection& projection, Provider& provider) const = 0;

  /// A switch from the login of `previous` or to that of `next` (one of them set), with the current marks
  /// set. The caller holds the tool's switch lock.
  virtual Result<> switch_login(Files& files, const Projection& projection, SwitchSteps& steps,
                                const Provider& target, const std::optional<std::string>& previous,
                                const std::optional<std::string>& next) const = 0;
  /// The first provider of the tool, signed in with an account, becomes current with its login written. A
  /// failure leaves the row that was there before, or none, and the files as they were.
  virtual Result<> add_first(Files& files, const Projection& projection, const Provider& provider,
                             LeftUndone& undone) const = 0;
  /// An edit of the current provider that is signed in with an account, or was (`old_account`). The caller
  /// holds the tool's switch lock.
  virtual Result<> update_current(Files& files, const Projection& projection, SwitchSteps& steps,
                                  const Provider& provider,
                                  const std::optional<std::string>& old_account) const = 0;

  /// Before a provider with a key of its own replaces the live files: refuses one that cannot work.
  virtual Result<> check_before_write(const Projection& projection, const Provider& target,
                                      bool keep_own_sign_in, LeftUndone& undone) const = 0;
  /// After every switch of the tool: what the switch left of another provider's login is cleaned up, or
  /// warned of.
  virtual void after_switch(Files& files, const Provider& target, bool keep_own_sign_in,
                            std::vector<Warning>& warnings) const = 0;
  /// A hand-configured tool's live files becoming its first provider: its category, and what it keeps.
  virtual void import_default(Provider& provider, Json& settings, LiveProjector& projector) const = 0;
};

/// The tool's facet; none for a tool whose providers all carry keys of their own.
const LoginFacet* login_facet(AppType app);

/// A provider bound to a signed-in account whose token only the proxy, taking the tool over, fills in: the
/// tool's files are never written for it, since the tool would send a key of its own (its login, or one of
/// the user's shell) to the account's address. The tool's own sign-in (`LoginFacet::own_sign_in`) is reached
/// with the account's own login written; another provider of the tool, bound to the account, would carry
/// that login to its address.
bool reached_only_through_takeover(AppType app, const Provider& provider);

}  // namespace quilvane
