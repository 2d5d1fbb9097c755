// What the takeover service needs of one tool that the proxy can take over: its live files as one value, the
// placeholder that marks them as taken over, pointing them at the proxy and giving them back, the key a user
// typed into them meanwhile, and the backup and files kept on the current provider through switches and
// edits. One facet a tool, in the tool's folder; the service names no tool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "projection/live_settings.h"
#include "settings/settings_store.h"
#include "tools/takeover_live.h"

namespace quilvane {

/// Where the proxy listens, as the tools are pointed at it.
struct ProxyUrls {
  /// "http://127.0.0.1:15721".
  std::string origin;
  /// The origin with "/v1", as Codex's base URL.
  std::string codex_url;
};

/// What a facet works with beside the files.
struct TakeoverContext {
  /// The write plan's handle the step's reads and writes of the files go through.
  Files& files;
  const Projection& projection;
  SettingsStore& settings;
  /// Where the proxy listens, asked only by the writes that need it.
  std::function<Outcome<ProxyUrls>()> proxy_urls;
  /// What the write goes on without.
  LeftUndone& undone;
  Database& db() const { return projection.db; }
};

/// The managed accounts a switch under takeover leaves and enters, and the login token the one left must
/// still hold.
struct SwitchAccounts {
  std::optional<std::string> release;
  std::optional<std::string> entered;
  std::optional<std::string> expected_refresh;
};

/// What a tool's files held before a step, put back exactly when the step fails.
class LiveSnapshot {
 public:
  virtual ~LiveSnapshot() = default;
  virtual Result<> restore(Files& files) const = 0;
};

/// The kept backup, else the live files; none when neither can be had.
using KeptLive = std::function<Outcome<std::optional<Json>>()>;

class TakeoverFacet {
 public:
  virtual ~TakeoverFacet() = default;

  /// The tool's live files as one value, as backups keep them.
  virtual Outcome<Json> read_live(Files& files) const = 0;
  /// `read_live` for a reader that only looks at it, which may share the reading with the step's others.
  virtual Outcome<std::shared_ptr<const Json>> look_at_live(Files& files) const {
    return std::make_shared<const Json>(TRY(read_live(files)));
  }
  /// Whether a member of that value is one whole file of the tool (Codex's `auth`), which a kept copy may
  /// leave out on purpose; by default the value is one file's content.
  virtual bool is_file_member(std::string_view member) const {
    (void)member;
    return false;
  }
  /// Whether a member of the provider's settings is one the kept value holds: Gemini CLI's holds its `.env`
  /// alone, and what the settings say of its `settings.json` is not in it. By default every member.
  virtual bool keeps_member(std::string_view member) const {
    (void)member;
    return true;
  }
  /// Whether a kept value is of this tool's files, as `read_live` reads them: one that is not (another
  /// tool's, or one without the members each such value has) is never written over the files.
  virtual bool is_kept_copy(const Json& kept) const = 0;
  /// `is_kept_copy` for a copy given back while `provider` is current, whose own files may lack a member
  /// every other value of the tool's has; by default the same.
  virtual bool is_kept_copy_with(const Json& kept, const Provider& provider) const {
    (void)provider;
    return is_kept_copy(kept);
  }
  /// Writes a kept value back over the live files.
  virtual Outcome<> write_live(const TakeoverContext& context, const Json& value) const = 0;
  /// Whether the value holds the proxy's placeholder key.
  virtual bool has_placeholder(const Json& live) const = 0;
  /// Points the live files at the proxy, with the placeholder key, for the current provider.
  virtual Outcome<> point_at_proxy(const TakeoverContext& context, const ProxyUrls& urls) const = 0;
  /// After the proxy moved: points files already taken over at its new address. By default as a takeover.
  virtual Outcome<> repoint_at_proxy(const TakeoverContext& context, const ProxyUrls& urls) const {
    return point_at_proxy(context, urls);
  }
  /// Whether the value points at the proxy at `urls` with the placeholder key.
  virtual bool points_at_proxy(const Json& live, const ProxyUrls& urls) const = 0;
  /// Whether the value's address is a proxy on this machine (any port), placeholder or not.
  virtual bool names_local_proxy(const Json& live) const = 0;
  /// Takes the placeholder and the proxy's address out of the live files, leaving the rest.
  virtual Outcome<> clear_placeholders(const TakeoverContext& context) const = 0;
  /// Copies a real key found in the live files into the provider's settings; true when it did.
  virtual Outcome<bool> harvest_key(const Json& live, Provider& target) const = 0;
  /// Whether a failed save of a harvested key fails the whole step, rather than only warning.
  virtual bool harvested_key_must_be_saved() const { return false; }
  /// Adjusts a value before it is kept as the backup (Codex drops the official login's `auth`).
  virtual Outcome<> prepare_backup(const TakeoverContext& context, Json& live) const {
    (void)context;
    (void)live;
    return {};
  }

  // ---- Switching and editing under takeover.

  /// Whether an official provider is still served through the proxy (Codex's own login has a route of its
  /// own); every other official provider is refused under takeover.
  virtual bool serves_official(const Provider& provider) const {
    (void)provider;
    return false;
  }
  /// The managed account the provider is bound to, whose login a switch moves in and out of the files.
  virtual std::optional<std::string> bound_account(const Provider& provider) const {
    (void)provider;
    return std::nullopt;
  }
  /// The file that holds the login a switch moves, and the member of `read_live` that holds that file; none
  /// for a tool whose logins are not in its files.
  virtual std::optional<std::pair<Path, std::string_view>> login_file() const { return std::nullopt; }
  /// The refresh token the files hold for the account's login, where it can be read.
  virtual std::optional<std::string> login_refresh_token(Files& files, std::string_view account) const {
    (void)files;
    (void)account;
    return std::nullopt;
  }
  /// The files as they are, where restoring the backup would not put them back exactly; none otherwise.
  virtual Result<std::unique_ptr<LiveSnapshot>> snapshot_live(Files& files) const {
    (void)files;
    return nullptr;
  }
  /// The provider's settings as its live files would hold them.
  virtual Result<Json> live_settings(const TakeoverContext& context, const Provider& provider) const = 0;
  /// The backup kept for `provider` after a switch or an edit: its live `settings`, with what the kept files
  /// hold beside them (MCP servers, a login of `leaving_account` that is not the managed one).
  virtual Outcome<Json> switch_backup(const TakeoverContext& context, Json settings, const Provider& provider,
                                      const std::optional<std::string>& leaving_account,
                                      const KeptLive& kept) const = 0;
  /// Puts a change of the MCP list into the kept backup, where the backup holds the tool's MCP servers (a
  /// whole `config.toml`); false when it does not, or nothing changed. `spec` is none for a removal.
  virtual Outcome<bool> change_kept_mcp_server(Json& kept, std::string_view id, const Json* spec) const {
    (void)kept;
    (void)id;
    (void)spec;
    return false;
  }
  /// Whether the kept backup holds the tool's MCP servers at all.
  virtual bool keeps_mcp_servers() const { return false; }
  /// Rewrites the taken-over files for `provider`, keeping them pointed at the proxy.
  virtual Outcome<> follow_provider(const TakeoverContext& context, const Provider& provider,
                                    bool has_placeholder) const {
    (void)context;
    (void)provider;
    (void)has_placeholder;
    return {};
  }
  /// The files moved to `target` by a switch under takeover, after the backup was. By default as above.
  virtual Outcome<> rewrite_for_switch(const TakeoverContext& context, const Provider& target,
                                       const SwitchAccounts& accounts, bool has_backup,
                                       bool has_placeholder) const {
    (void)accounts;
    (void)has_backup;
    return follow_provider(context, target, has_placeholder);
  }
  /// The files brought in line with an edit of the current provider while the proxy runs. By default as a
  /// switch's.
  virtual Outcome<> follow_edit(const TakeoverContext& context, const Provider& provider,
                                bool has_placeholder) const {
    return follow_provider(context, provider, has_placeholder);
  }
};

/// The tool's facet; none for a tool the proxy does not take over.
const TakeoverFacet* takeover_facet(AppType app);

/// Sets `section.key` of the provider's settings to a harvested key; false (with a warning) when the settings
/// are not an object.
bool put_harvested_key(Provider& target, std::string_view label, std::string_view section,
                       std::string_view key, const std::string& token);
/// The kept value with what the provider's `settings` hold of the files the kept value does not keep
/// (`TakeoverFacet::keeps_member`), so that reading it back into the provider leaves those as they are.
Json with_members_not_kept(const TakeoverFacet& facet, const Json& settings, Json kept);
/// A key read back from the live files that is real: present, not empty, not the placeholder.
std::optional<std::string> real_key_at(JsonView value);

}  // namespace quilvane
