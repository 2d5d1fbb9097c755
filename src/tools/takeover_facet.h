// What the takeover service needs of one tool that the proxy can take over: its live files as one value, the
// placeholder that marks them as taken over, pointing them at the proxy and giving them back, and the key a
// user typed into them meanwhile. One facet a tool, in the tool's folder; the service names no tool.
#pragma once

#include <string>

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
  const Projection& projection;
  SettingsStore& settings;
  Database& db() const { return projection.db; }
};

class TakeoverFacet {
 public:
  virtual ~TakeoverFacet() = default;

  /// The tool's live files as one value, as backups keep them.
  virtual Outcome<Json> read_live() const = 0;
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
};

/// The tool's facet; none for a tool the proxy does not take over.
const TakeoverFacet* takeover_facet(AppType app);

/// Sets `section.key` of the provider's settings to a harvested key; false (with a warning) when the settings
/// are not an object.
bool put_harvested_key(Provider& target, std::string_view label, std::string_view section,
                       std::string_view key, const std::string& token);
/// A key read back from the live files that is real: present, not empty, not the placeholder.
std::optional<std::string> real_key_at(JsonView value);

}  // namespace quilvane
