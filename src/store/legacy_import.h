// The one-time import of the legacy `config.json` into the database.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/ordered_map.h"
#include "model/mcp_server.h"
#include "model/prompt.h"
#include "model/provider.h"
#include "model/skill.h"
#include "store/database.h"

namespace quilvane {

/// What the legacy file holds, as whoever loaded it found it. Sections are keyed by app id.
struct LegacyConfigData {
  OrderedMap<ProviderManager> providers;
  /// The unified server list, when the file has one.
  std::optional<OrderedMap<McpServer>> mcp_servers;
  OrderedMap<OrderedMap<Prompt>> prompts;
  std::vector<SkillRepo> skill_repos;
  /// An absent snippet writes nothing; an empty one is stored.
  OrderedMap<std::optional<std::string>> common_config_snippets;
};

/// Copies everything in one transaction: all of it lands, or nothing does. Success is recorded with it.
Result<> import_legacy_config_into_database(Database& database, const LegacyConfigData& legacy);

/// Whether a legacy file that is still there should be imported: no import has succeeded yet. A failed import
/// is therefore tried again at every start until it succeeds or the file is gone.
Result<bool> legacy_config_import_needed(Database& database);

}  // namespace quilvane
