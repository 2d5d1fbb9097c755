// The provider service: each app's providers in the database, and the tools' live files kept in step with
// them. A switch reads the outgoing provider's live files back, writes the new one and marks it current; when
// any of that fails, files and current marks are put back as they were. One file a job: the switch
// (`provider_switch.cpp`), adding and editing (`provider_edit.cpp`), taking a tool's files in
// (`provider_import.cpp`), finishing at start what a kill cut short (`finish_cut_writes.cpp`), deleting and
// ordering (`provider_delete_and_order.cpp`), the live files rewritten from the rows
// (`provider_live_sync.cpp`), custom endpoints (`provider_endpoints.cpp`), universal providers
// (`universal_providers.cpp`), the files the unified-history setting changes (`unified_history_toggle.cpp`),
// a mirrored tool's usage script (`provider_usage_script.cpp`), and what they all read
// (`provider_service.cpp`).
//
// What the user changed by hand in a tool's files is read back before anything writes the current provider
// there: a re-select and a switch under takeover take the shared part into the common snippet first; an edit
// from the stored copy is laid over the files member by member (and key by key through a TOML `config`,
// `projection/form_changes.h`), and so is a universal provider's sync of the row that is current, whose
// projection is merged into the stored row key by key (`merge_provider_settings`), so that what only the row
// holds stays; an additive tool's entry is written as the file holds it, and at start a provider stored as in
// the file that the file lacks is stored as taken out (`follow_additive_files`). A switch away, a re-select
// or an edit of the current provider stores the files into the current provider, the other rows following
// them first (`rows_following_files`), stored in one step and put back when the switch fails.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/app_switch_locks.h"
#include "base/event_sink.h"
#include "base/left_undone.h"
#include "base/told.h"
#include "formats/file_changes.h"
#include "mcp/mcp_service.h"
#include "model/universal_provider.h"
#include "projection/live_settings.h"
#include "settings/settings_store.h"
#include "tools/tool_registry.h"

namespace quilvane {

/// The proxy's takeover of an app's live files, as the provider service sees it. The takeover plugs it in;
/// until then no app counts as taken over.
class TakeoverControl {
 public:
  virtual ~TakeoverControl() = default;
  virtual bool is_taken_over(Files& files, AppType app) = 0;
  /// Points the proxy at another provider; the caller holds the app's switch lock.
  virtual Result<> perform_hot_switch(Files& files, AppType app, std::string_view provider_id,
                                      LeftUndone& undone) = 0;
  /// Writes the provider into the live backup and the taken-over files; false when the app is not taken over.
  virtual Result<bool> sync_taken_over_live(Files& files, AppType app, const Provider& provider,
                                            LeftUndone& undone) = 0;
  /// Whether the app's live files point at the proxy with its placeholder key.
  virtual bool live_has_placeholder(Files& files, AppType app) = 0;
  /// Replaces the app's live backup by the provider's live configuration; the caller holds the app's switch
  /// lock. A backup holding the managed login of `leaving_account` does not keep that login.
  virtual Result<> update_live_backup(Files& files, AppType app, const Provider& provider,
                                      std::optional<std::string> leaving_account, LeftUndone& undone) = 0;
  /// Puts what changed in the taken-over files since the takeover wrote them into the live backup; the
  /// caller holds the app's switch lock.
  virtual void keep_changes_made_meanwhile(Files& files, AppType app, LeftUndone& undone) = 0;
  /// What an edit of the current provider to `provider` changes in the live backup as it stands, which the
  /// edit's reading back of the files brought up to date; the caller holds the app's switch lock.
  virtual Result<FileChange> kept_copy_change(Files& files, AppType app, const Provider& provider,
                                              LeftUndone& undone) = 0;
  /// At start: the change an edit cut short makes in the live backup, laid over the backup as it is then,
  /// what changed in the taken-over files meanwhile put into it first.
  virtual Result<> lay_over_kept_copy(Files& files, AppType app, const FileChange& change,
                                      LeftUndone& undone) = 0;
  /// Rewrites the taken-over files of the tool whose login facet switches to the provider; the caller holds
  /// the tool's switch lock.
  virtual Result<> refresh_takeover_live(Files& files, const Provider& provider, LeftUndone& undone) = 0;
  /// Turns the proxy's takeover of the app off and puts its live files back; takes the app's switch lock.
  virtual Result<> turn_takeover_off(Files& files, AppType app, LeftUndone& undone) = 0;
  /// The user chose the app's provider: the choice noted before a switch they did not ask for no longer
  /// counts, whether or not the app is taken over just now. The caller holds the app's switch lock.
  virtual void user_chose(AppType app, LeftUndone& undone) = 0;
};

struct SwitchOutcome {
  std::vector<Warning> warnings;

  static constexpr auto fields = record("SwitchOutcome", required("warnings", &SwitchOutcome::warnings));
};

struct ProviderSortUpdate {
  std::string id;
  std::uint64_t sort_index = 0;

  static constexpr auto fields = record("ProviderSortUpdate", required("id", &ProviderSortUpdate::id),
                                        required("sortIndex", &ProviderSortUpdate::sort_index));
};

/// The skill service as the provider service sees it: a tool's skills folder brought in line with the rows.
class SkillSync {
 public:
  virtual ~SkillSync() = default;
  virtual Result<> sync_app_skills(Files& files, AppType app, LeftUndone& undone) = 0;
};

class ProviderService {
 public:
  ProviderService(Projection projection, SettingsStore& settings, AppSwitchLocks& locks, McpService* mcp)
      : projection_(projection), settings_(settings), locks_(locks), mcp_(mcp) {}

  void set_takeover(TakeoverControl* takeover) { takeover_ = takeover; }
  void set_skills(SkillSync* skills) { skills_ = skills; }
  /// Where the start tells what it could not finish (a switch cut short whose address or key the user
  /// changed while the program was down).
  void set_events(EventSink* events) { events_ = events; }
  const Projection& projection() const { return projection_; }

  Result<OrderedMap<Provider>> get_providers(Files& files, AppType app);
  /// Empty for apps without a current provider, and when none is.
  Result<std::string> current_provider_id(Files& files, AppType app);

  Result<SwitchOutcome> switch_provider(Files& files, AppType app, std::string_view id, LeftUndone& undone);
  /// The switch for a caller that holds the app's switch lock already: the proxy's switch of an app whose
  /// files it has not taken over.
  Result<SwitchOutcome> switch_provider_locked(Files& files, AppType app, std::string_view id,
                                               LeftUndone& undone);
  /// At start: a switch that a kill cut short between the live files and the current marks is finished, so
  /// that the next switch does not take one provider's files for another's.
  void finish_interrupted_switches(Files& files, LeftUndone& undone);
  /// At start: a provider of an additive tool that is stored as in the tool's file while the file lacks it
  /// (an add or a delete cut short between the two, or an entry removed by hand while the program was down)
  /// is stored as taken out, as the file has it.
  void follow_additive_files(Files& files);
  Result<bool> add_provider(Files& files, AppType app, Provider provider, bool add_to_live,
                            LeftUndone& undone);
  /// `filled_from`: the row the change was made from, when the stored one is no longer it (what an import
  /// review taken in changed); the stored row otherwise.
  Result<bool> update_provider(Files& files, AppType app, std::optional<std::string> original_id,
                               Provider provider, LeftUndone& undone, const Provider* filled_from = nullptr);
  /// The app's providers and snippet were changed in the database by something other than their forms (an
  /// import review taken in): the current provider's files take what changed since `before`, laid over what
  /// they hold, as an edit does; a changed snippet alone reaches them as a new snippet does. With
  /// `ChangedMeanwhile::KeepFile`, a key the files changed themselves since (they hold neither what the
  /// change found nor what it set) keeps the files' value: in the rows, and in the snippet where
  /// `snippet_before` tells what it held before; where such a key holds an address or a key, the files are
  /// left as they are, the user is told, and the answer is false.
  Result<bool> follow_stored_change(Files& files, AppType app, const std::vector<Provider>& before,
                                    bool snippet_changed, LeftUndone& undone,
                                    ChangedMeanwhile meanwhile = ChangedMeanwhile::Take,
                                    const std::optional<std::string>& snippet_before = std::nullopt);
  Result<bool> delete_provider(Files& files, AppType app, std::string_view id);
  Result<bool> update_sort_order(Files& files, AppType app, const std::vector<ProviderSortUpdate>& updates);
  /// Takes a provider out of an additive app's live file, keeping it stored.
  Result<> remove_provider_from_live(Files& files, AppType app, std::string_view id);

  /// Turns a hand-configured tool's live files into its provider "default"; false when the app has providers.
  Result<bool> import_default_config(Files& files, AppType app);
  /// Every provider entry of an additive tool's live file becomes, or updates, one stored provider.
  Result<std::size_t> import_additive_providers(Files& files, AppType app);
  Result<std::vector<std::string>> live_provider_ids(Files& files, AppType app);
  Result<Json> read_live_settings(Files& files, AppType app);
  /// Rewrites the official provider's files of each tool they depend on the unified-history setting in,
  /// after it changed; true when any were rewritten.
  Result<bool> apply_unified_history_toggle(Files& files, LeftUndone& undone);
  /// What each tool's files were written from, as stored: the current provider of a tool that has one, with
  /// the snippet merged over it, and every provider of an additive tool.
  struct WrittenFrom {
    std::vector<std::pair<AppType, Provider>> rows;
    std::vector<std::pair<AppType, std::string>> snippets;
  };
  Result<WrittenFrom> current_rows(Files& files);
  /// Rewrites every app's live files from the database, then the MCP servers and the skills; every failure is
  /// reported. What was changed in a current provider's files since they were written is kept: with no
  /// `before`, read back into the row first, as an edit does; with `before` (the rows the files were written
  /// from before the data was replaced), laid over the row that replaced it, a key the replace changed as
  /// well keeping the files' value. A tool that `before` does not name is written from its row as stored.
  Result<> sync_all_current_providers_live(Files& files, LeftUndone& undone,
                                           const WrittenFrom* before = nullptr);
  /// Writes every live-managed provider of an additive app into its file, over what was changed by hand in
  /// its entry there, laid as `sync_all_current_providers_live` lays it.
  Result<> sync_live_managed_providers(Files& files, AppType app, LeftUndone& undone,
                                       const WrittenFrom* before = nullptr);
  /// Rewrites one app's live files from its current provider. With `keep_hand_edits` (a new snippet), what
  /// the user changed by hand in them is read back into the provider first, the snippet left as it is stored.
  Result<> sync_current_provider_live(Files& files, AppType app, LeftUndone& undone,
                                      bool keep_hand_edits = false);
  /// What the user changed by hand in the shared part of the app's live files (as `read_live_settings` gives
  /// them) becomes the app's snippet, where the provider being left uses it; failures are logged.
  void adopt_snippet_from_live(AppType app, const Provider& left, const Json& live);
  /// The files (`live`, the kept copy under takeover) taken into the provider being left, `left` as stored:
  /// the snippet takes the shared part, every other row follows them (`written`, the one written next,
  /// taking in the rest), stored with the row taking them in as one step. Gives the rows as they were.
  Result<std::vector<Provider>> take_in_files(AppType app, const Provider& left, const Json& live,
                                              std::string_view written);

  /// Gives a provider of a tool whose providers mirror its file a usage script, through the facet of the
  /// tool that holds it (which resets its other options as for every provider of the tool); not found where
  /// no such tool holds it.
  Result<bool> update_mirrored_usage_script(std::string_view id, UsageScript script);

  Result<std::vector<CustomEndpoint>> get_custom_endpoints(Files& files, AppType app,
                                                           std::string_view provider_id);
  Result<> add_custom_endpoint(AppType app, std::string_view provider_id, std::string_view url);
  Result<> remove_custom_endpoint(AppType app, std::string_view provider_id, std::string_view url);
  Result<> update_endpoint_last_used(AppType app, std::string_view provider_id, std::string_view url);

  Result<bool> save_universal_provider(const UniversalProvider& provider);
  Result<bool> delete_universal_provider(std::string_view id);
  /// Stores each tool's projection of the universal provider, and writes the files of each tool it is the
  /// current provider of: true when it wrote any, false when the rows alone changed.
  Result<bool> sync_universal_provider(Files& files, std::string_view id, LeftUndone& undone);

 private:
  /// The tool's facet for providers mirrored from its file, with what it works with; none for other tools.
  struct Mirror {
    const MirroredProviders& facet;
    MirrorContext context;
  };
  std::optional<Mirror> mirror_of(AppType app);

  Result<std::optional<std::string>> effective_current(Files& files, AppType app);
  Result<SwitchOutcome> apply_switch(Files& files, AppType app, const OrderedMap<Provider>& providers,
                                     std::string_view id, LeftUndone& undone);
  /// The switch of a tool whose file lists its providers: `chosen` is written as the file holds it, and
  /// marked as in the file.
  Result<> apply_additive_switch(Files& files, AppType app, LiveProjector& projector, Provider& chosen,
                                 std::vector<Warning>& warnings, LeftUndone& undone);
  /// The files of the provider being left read back into its row, the other rows following them (`chosen`
  /// too, where it is one of them); each row that changed is added to `followed_before` as it was.
  Result<> read_back_leaving_files(Files& files, AppType app, const Provider& previous, Provider& chosen,
                                   std::vector<Provider>& followed_before, std::vector<Warning>& warnings);
  /// An additive tool's provider stored under another id; refused once the tool's file lists it.
  Result<> change_provider_key(Files& files, AppType app, const std::string& old_key,
                               const std::optional<Provider>& stored, Provider& provider);
  /// The edit of a provider of a tool with one current provider: the current one's files change with it.
  Result<> update_provider_of_current_tool(Files& files, AppType app, std::optional<Provider> stored,
                                           Provider& provider, LeftUndone& undone);
  /// The edit of the current provider under takeover: the row and the kept copy, noted first.
  Result<> update_taken_over_current(Files& files, AppType app, const std::optional<Provider>& stored,
                                     const Provider& provider, LeftUndone& undone);
  /// The edit of a provider of a tool whose file lists its providers (or of none): its entry follows.
  Result<> update_listed_provider(Files& files, AppType app, const std::optional<Provider>& stored,
                                  Provider& provider, LeftUndone& undone);
  /// At start: an edit under takeover that a kill cut short, from its note (`edit`).
  Result<> finish_cut_takeover_edit(Files& files, AppType app, const std::string& edit, LeftUndone& undone);
  /// At start: a switch or an edit that a kill cut short, from its note; failures are logged.
  void finish_cut_switch(Files& files, AppType app, const std::string& note, LeftUndone& undone);
  void sync_common_config_from_live(AppType app, const Provider& previous, const Json& live,
                                    std::vector<Warning>& warnings);
  Result<> update_current_live(Files& files, AppType app, const std::optional<Provider>& stored,
                               const Provider& provider, LeftUndone& undone);
  /// Before the row of the provider the files were written from (`left`, as stored) takes them in (`live`):
  /// every other provider's row follows them where it holds what `left` held, the one of `written` (the
  /// provider a switch writes next) taking in the rest of the files too
  /// (`LiveProjector::follow_hand_edits`). Gives the rows that change, to be stored; each is added to
  /// `before` as it was.
  Result<std::vector<Provider>> rows_following_files(AppType app, const Provider& left, const Json& live,
                                                     std::string_view written, std::vector<Provider>& before);
  /// The edit of the current provider laid over its live files (or, under takeover, the backup) read back.
  /// Where the other rows follow the files, they are stored with the row taking them in, which is given
  /// back; else `stored`.
  Provider keep_live_edits(Files& files, AppType app, const Provider& stored, Provider& edited,
                           bool taken_over, LeftUndone& undone, bool adopt_snippet = true);
  /// The current provider's live files as the row's settings (under takeover, the kept copy, with what was
  /// changed in the files since laid into it), without what the row does not keep; none where they cannot
  /// be read or point at the proxy. With `read_back`, what the snippet and the write add is taken out.
  std::optional<Json> live_as_settings(Files& files, AppType app, const Provider& stored, bool taken_over,
                                       bool read_back, LeftUndone& undone);
  /// A write of the app's files that a kill cut short, noted like a switch, taken back out of them, and its
  /// note gone.
  Result<> take_back_noted_write(Files& files, AppType app, LeftUndone& undone);
  /// The provider's settings as the files hold them: the current provider's files read back
  /// (`live_as_settings`), an additive tool's entry of it; none where the files do not hold it.
  std::optional<Json> settings_in_files(Files& files, AppType app, const Provider& provider,
                                        const std::optional<std::string>& current, bool taken_over,
                                        LeftUndone& undone);
  /// The provider with what the user changed by hand in its live files (or, under takeover, the kept copy)
  /// read back and stored; the provider itself when nothing changed or nothing could be read.
  Provider with_hand_edits(Files& files, AppType app, const Provider& stored, bool adopt_snippet,
                           LeftUndone& undone);
  /// What was not done after the switch went through (the MCP servers not written back) goes into `warnings`.
  Result<> write_and_mark_current(Files& files, AppType app, const Provider& target, bool mark_local,
                                  LeftUndone& undone, std::vector<Warning>* warnings = nullptr);
  /// The current provider's files written anew, noted like a switch while they are and `then` runs (the
  /// MCP servers put back into them).
  Result<> rewrite_current_files(Files& files, AppType app, const Provider& provider,
                                 const std::function<Result<>()>& then, LeftUndone& undone);
  /// The device's and the database's current marks; a failure of the second puts the first back.
  Result<> mark_current(Files& files, AppType app, std::string_view id, bool mark_local,
                        const std::optional<std::string>& previous_local);
  /// A switch or an edit that a kill cut short, finished at start from its note (`noted`): what it changes in
  /// the row and in each file is laid over them as they are, then the marks and the MCP servers follow.
  Result<> finish_noted_write(Files& files, AppType app, Provider target, const JsonObject& noted, bool local,
                              LeftUndone& undone);
  /// An edit that a kill cut short, finished at start: `row` is the stored provider (as it was before the
  /// edit or as the edit stored it), `before` its settings before the edit. What the edit changed is laid
  /// over the live files (or, `taken_over`, the kept copy) read back, and stored.
  Result<Provider> finish_cut_edit(Files& files, AppType app, Provider row, const Json& before,
                                   bool taken_over, LeftUndone& undone);
  class SteppedSwitch;
  Result<> prepare_for_save(AppType app, Provider& provider);
  /// A failure is logged, and named in `warnings` where the caller answers with them.
  void resync_mcp(Files& files, AppType app, LeftUndone& undone, std::vector<Warning>* warnings = nullptr);
  /// Before a write of the app's provider files that leaves out the MCP tables they hold: the servers found
  /// there (written by the tool or by hand while the program ran) are read into the list, so that the MCP
  /// sync after the write puts them back. A failure is logged and named to the command.
  void take_in_file_servers(Files& files, AppType app, LeftUndone& undone);
  /// For `held_live_write`: the MCP servers put into the provider's held text, where the app's file holds
  /// them, so that the file is never written without them. A failure is left to the sync after the write,
  /// which tells it.
  std::function<void(Files& held)> servers_within(AppType app);
  /// The row `before` names for the app (and, where given, the id); none without `before`.
  static const Provider* earlier_row(const WrittenFrom* before, AppType app, std::string_view id);
  /// The provider `now` of an additive app with what its `entry` in the file changed since it was written
  /// from `earlier` (or from `now` itself) laid over it, stored unless the data was `replaced`; `now` itself
  /// where the data was replaced and no row before names it.
  Provider entry_laid_since(AppType app, const Json& entry, const Provider* earlier, const Provider& now,
                            bool replaced, LeftUndone& undone);
  /// The app's snippet, merged over the current provider's row `written_from` when its files were written
  /// (`before` names what it was then; without `before`, as it is stored), follows what the files (`live`)
  /// changed since: a value of it changed there by hand stays, one removed there stays gone.
  void snippet_following(AppType app, const Provider& written_from, const Json& live,
                         const WrittenFrom* before, LeftUndone& undone);
  /// One tool's current files written anew, by `sync_all_current_providers_live`.
  Result<> sync_current_files(Files& files, AppType app, LeftUndone& undone, const WrittenFrom* before);
  /// The current provider `now` with what its files (`live`, as read) changed since they were written from
  /// `earlier` laid over it, to be written (not stored).
  Provider laid_since(AppType app, const Provider& earlier, const Provider& now, Json live);

  Projection projection_;
  ToolRegistry tools_{projection_.projectors};
  SettingsStore& settings_;
  AppSwitchLocks& locks_;
  McpService* mcp_;
  TakeoverControl* takeover_ = nullptr;
  EventSink* events_ = nullptr;
  SkillSync* skills_ = nullptr;
};

}  // namespace quilvane
