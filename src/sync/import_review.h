// What an SQL import or a downloaded snapshot brings that would run code on this machine or send a key
// somewhere new is held back until the user confirms it in a list: MCP servers that run code come in turned
// off for every tool, the variables and settings of providers and snippets that run code come in taken out,
// and a current provider whose address changed is not used, neither in its tool's files nor by the proxy.
// What belongs to this machine (the proxy's listen address, what its tools' files held before any deep link)
// never comes from the data, and the data brings no index of its own and no counter that its rows do not
// show.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/record.h"
#include "model/app_type.h"
#include "model/mcp_server.h"
#include "model/prompt.h"
#include "model/provider.h"
#include "store/database.h"

namespace quilvane {

/// Where the review waits, in the `settings` table of the imported data.
inline constexpr std::string_view kImportReviewKey = "import_review";

/// Run on the staging database of an import, before it replaces the live one: keeps the live listen address
/// and what the tools' files held before the first deep link (`deeplink_env_baseline`),
/// leaves only the schema's own indexes, rebuilds the counters from the rows, and holds back what runs code
/// or sends a key to a new address, listing it in the review that the staging data then carries (any review
/// the data brought is dropped).
Result<> hold_outside_input(sql::Connection& live, sql::Connection& staging);

/// The review that waits: `mcpServers` (`id`, `apps` the data has it on for and this machine does not,
/// `runsCode`, and `server`, the data's server whole, when it changed one this machine has), `variables`
/// (`app`, `provider` or none for the snippet, `kind` "variable" or "setting", `name`, `reach`, `value`, and
/// `keptOwn` where this machine's own value stays in its place until the data's is taken in) and
/// `providers` (`app`, `id`, `name`, `address`, `previousAddress`: the address this machine's current
/// provider had; `builtIn` for one named after a provider its tool knows itself, as the tool reads the name;
/// `ownKey` for one with no key of its own, naming what of the user's its tool would send in its place) and
/// `prompts` (`app`, `id`, `name`, `firstLines`, `prompt`: the data's prompt whole, which came in turned
/// off); all empty when nothing waits.
Result<Json> read_import_review(Database& database);
/// Whether anything waits in a review as `read_import_review` gives it.
bool import_review_waits(const Json& review);

/// The MCP servers a review held back, each with a tool it was on for: (server id, app); not the ones the
/// data changed.
std::vector<std::pair<std::string, AppType>> held_mcp_servers(const Json& review);
/// The data's servers that the review keeps in place of this machine's, whole.
std::vector<McpServer> changed_mcp_servers(const Json& review);
/// The ids of the universal providers a review held, those the store can read (`readable`) or the others.
std::vector<std::string> held_universal_providers(const Json& review, bool readable = true);
/// The data's prompts that the review held, whole, each with its tool.
std::vector<std::pair<AppType, Prompt>> held_prompts(const Json& review);

/// What a settle changed in the stored providers, which the tools' files then take, laid over what they hold.
struct SettledReview {
  struct App {
    AppType app{};
    /// The rows of the app's providers the settle changed, as they were before it.
    std::vector<Provider> before;
    /// The app's common snippet changed.
    bool snippet = false;
    /// The snippet's text before it changed (empty where there was none); none in a note of an earlier
    /// version.
    std::optional<std::string> snippet_before;
  };
  std::vector<App> apps;
  /// The providers the data had current, which the user took in: the caller switches to them.
  std::vector<std::pair<AppType, std::string>> switches;
  /// The universal providers the user took in, which their tools' rows and files then take as their Sync
  /// does.
  std::vector<std::string> universal;
};

/// Where a settle that took something in notes, in its own transaction, what the tools' files are still to
/// follow: the rows as they were before it, the switches and the universal providers' projections it leaves
/// to its caller, so that a start after a kill in between finishes it as the settle would have, keeping what
/// was changed in the files by hand.
inline constexpr std::string_view kSettleFollowPendingKey = "settle_follow_pending";
std::string settled_review_note(const SettledReview& settled);
Result<SettledReview> read_settled_review_note(std::string_view note);

/// The items of a review that the user takes in, each as the review lists it (a server by its id); the rest
/// are left out.
struct ReviewChoice {
  std::vector<std::string> mcp_servers;
  std::vector<Json> variables;
  std::vector<Json> providers;
  std::vector<Json> prompts;

  static constexpr auto fields =
      record("ReviewChoice", defaulted("mcpServers", &ReviewChoice::mcp_servers),
             defaulted("variables", &ReviewChoice::variables),
             defaulted("providers", &ReviewChoice::providers), defaulted("prompts", &ReviewChoice::prompts));
};

/// The review with only the items of `take` that it lists.
Json chosen_items(const Json& review, const ReviewChoice& take);

/// With `accept`, gives a held provider the data's settings, turns the servers on again for the tools they
/// were on for and puts the variables and settings back; either way the review is gone afterwards. A held
/// provider that the data had current is not made current here: the caller switches to it, as it writes the
/// tools' files for what else changed. With `take`, only its items are taken in and the rest left out. With
/// nothing waiting it changes nothing.
Result<SettledReview> settle_import_review(Database& database, bool accept,
                                           const ReviewChoice* take = nullptr);

}  // namespace quilvane
