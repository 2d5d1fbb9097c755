// Live takeover of the tools the proxy can take over: pointing each tool's live files at the local proxy with
// the placeholder key, keeping a backup of what it replaced, giving the files back (from the backup, from the
// current provider, or by clearing the placeholders), and switching providers while an app is taken over.
// What differs by tool is its takeover facet. Every change of one app's takeover state or files runs under
// that app's switch lock. One file a job: turning takeover on and off (`takeover_service.cpp`), the switch
// under takeover (`hot_switch.cpp`), the kept copy and the note of what was written (`kept_copy.cpp`), giving
// the files back (`give_back.cpp`) and what the start puts right (`recovery.cpp`).
//
// While a tool is taken over, its backup is a copy of its files (the kept copy): a change of the MCP list
// reaches it too where it holds the tool's servers (`McpKeptCopies`), so that giving the files back never
// brings a deleted server back. Each time the takeover writes the files it notes what it wrote
// (`takeover_written_<app>`), stored in one step with the kept copy; what the user or the tool changed in
// them since is laid over the kept copy before a switch or an edit rewrites the files, and when they are
// given back, so that only the proxy's address and placeholder key go. A kept copy that is not of the tool's
// files (`TakeoverFacet::is_kept_copy`) is never written over them, and one that cannot be read makes a
// switch or an edit under takeover refuse with `kept_copy_damaged` before it changes anything. A taken-over
// file left unreadable by hand is kept aside (`<file>.damaged-<time>`) and told before the files are given
// back, as before any write without takeover; the start after a crash, as a Quit does, first makes the
// provider the user chose current again. A takeover
// that the start cannot take up again (the proxy's port held by another program) gives the files back, keeps
// its flag for a later start and says so (`proxy-takeover-not-restored`).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "formats/file_changes.h"
#include "mcp/mcp_service.h"
#include "platform/write_plan.h"
#include "projection/live_settings.h"
#include "settings/settings_store.h"
#include "store/provider_store.h"
#include "takeover/proxy_service.h"
#include "tools/takeover_facet.h"

namespace quilvane {

class TakeoverService final : public McpKeptCopies {
 public:
  TakeoverService(Projection projection, SettingsStore& settings, ProxyService& proxy)
      : projection_(projection), settings_(settings), proxy_(proxy) {}

  /// Where `proxy-official-warning` goes; none until the shell is up.
  void set_events(EventSink* events) { events_ = events; }
  /// The MCP list that a restore projects again into the files it gives back; none in tests that lack one.
  void set_mcp(McpService* mcp) { mcp_ = mcp; }
  /// Takes what the user changed by hand in the shared part of a tool's files (the kept copy, under takeover)
  /// into the app's common snippet, before the provider being left is read back from them, as a plain switch
  /// does. The provider service plugs it in; without it the snippet stays as it is.
  using SnippetFromLive = std::function<void(AppType app, const Provider& left, const Json& live)>;
  void set_snippet_from_live(SnippetFromLive sync) { snippet_from_live_ = std::move(sync); }
  /// The kept files taken into the provider being left by a switch under takeover, as a plain switch reads
  /// the live files back: the snippet takes the shared part, the other providers' rows follow them (the one
  /// switched to, `written`, taking in the rest), all stored in one step. Gives the rows as they were, to
  /// be put back when the switch fails. The provider service plugs it in; without it the provider left
  /// alone takes them in.
  using TakeInKept = std::function<Result<std::vector<Provider>>(AppType app, const Provider& left,
                                                                 const Json& kept, std::string_view written)>;
  void set_take_in_kept(TakeInKept take_in) { take_in_kept_ = std::move(take_in); }
  /// Whether a variable of a tool's files is named as a credential (`*_KEY`, `*_TOKEN`, `*_SECRET`, ...): one
  /// the user wrote into the taken-over files while the proxy had failed over to a provider that never held
  /// it goes on with the files, not into that provider's row. The provider service plugs it in; without it
  /// none does.
  using NamesCredential = std::function<bool(std::string_view name)>;
  void set_credential_names(NamesCredential names) { credential_names_ = std::move(names); }
  /// The ordinary switch, which writes the tool's own files, for a switch of an app whose files are not
  /// taken over; the caller holds the app's lock. The provider service plugs it in; without it such a
  /// switch only marks the provider current.
  using PlainSwitch =
      std::function<Result<>(Files& files, AppType app, std::string_view provider_id, LeftUndone& undone)>;
  void set_plain_switch(PlainSwitch plain) { plain_switch_ = std::move(plain); }

  // ---- Turning takeover on and off.

  /// `app` as the front end sends it; parsed here.
  Outcome<> set_takeover_for_app(Files& files, std::string_view app, bool enabled, LeftUndone& undone);
  /// Fails for a tool that the proxy cannot take over.
  Outcome<> set_takeover_for_app(Files& files, AppType app, bool enabled, LeftUndone& undone);
  /// The user's own turn of a tool's takeover switch. Its release is refused while the tool's current
  /// provider is bound to a signed-in account: given back, the files would have the tool send a key of its
  /// own to the account's address.
  Outcome<> set_takeover_asked(Files& files, AppType app, bool enabled, LeftUndone& undone);
  /// Before a profile switch: the provider the user chose made current again, restore, drop the backup,
  /// clear the flag and the health rows.
  Outcome<> release_takeover_for_profile_switch(Files& files, AppType app, LeftUndone& undone);

  // ---- Giving the files back.

  /// Refused, saying why, while the app is taken over and its current provider is reached only so.
  Outcome<> refuse_release_of_account(Files& files, AppType app);

  /// Every app in turn, each under its lock; the failures joined by "；".
  Outcome<> restore_all_live_configs(Files& files, LeftUndone& undone);
  /// From the backup, else from the current provider, else by clearing the placeholders. No lock taken.
  Outcome<> restore_live_config_for_app(Files& files, AppType app, LeftUndone& undone);
  /// From the backup alone; no backup is success. No lock taken.
  Outcome<> restore_live_from_backup(Files& files, AppType app, LeftUndone& undone);
  Outcome<> clear_takeover_placeholders(Files& files, AppType app, LeftUndone& undone);

  /// The proxy stopped and every app given back: flags cleared, backups and health rows deleted.
  Outcome<> stop_with_restore(Files& files, LeftUndone& undone);
  /// Quit under takeover: files given back and backups dropped, flags kept for the next start. It waits for
  /// the start's takeover of the flagged apps, and none begins after it.
  void cleanup_before_exit(Files& files, LeftUndone& undone);
  /// At start: files an abnormal exit left pointing at the proxy are given back.
  void recover_from_abnormal_exit(Files& files, LeftUndone& undone);
  /// At start, before the above: the live backup and current ids of a hot switch that a kill cut short are
  /// put back.
  void undo_interrupted_hot_switches(Files& files, LeftUndone& undone);
  /// At start: every flagged app is taken over again; one that cannot be is turned off.
  void restore_proxy_takeover_on_startup(Files& files, LeftUndone& undone);
  /// Takes over again each tool whose takeover is kept while its files were given back (a start that could
  /// not take it up, while an import review held its provider): once the review is settled. What cannot be
  /// taken up is named to `undone`.
  void take_up_kept_takeovers(Files& files, LeftUndone& undone);
  /// Said before the above is started on a worker: until it is done, a flag says taken over while the files
  /// may not point at the proxy yet, so the takeover's commands (on, off, the switches) wait for it.
  void expect_startup_takeover();
  /// After the proxy moved: every taken-over app pointed at the new address; the failures joined by "；".
  Outcome<> reproject_taken_over_live_configs(Files& files, LeftUndone& undone);

  // ---- Switching under takeover.

  /// The front end's and the failover's switch: true when the current provider changed.
  Outcome<bool> hot_switch(Files& files, std::string_view app, std::string_view provider_id,
                           LeftUndone& undone);
  /// `hot_switch` with the app's id validated and the outcome logged; the user's own choice.
  Outcome<> switch_proxy_target(Files& files, std::string_view app, std::string_view provider_id,
                                LeftUndone& undone);
  /// A switch the user did not ask for (failover, turning failover on, the tray's Auto mode): the provider
  /// the user chose is remembered, so that ending the takeover gives back that one. True when the current
  /// provider changed.
  Outcome<bool> automatic_switch(Files& files, std::string_view app, std::string_view provider_id,
                                 LeftUndone& undone);
  /// The switch itself; the caller holds the app's lock.
  Outcome<bool> perform_hot_switch_locked(Files& files, AppType app, std::string_view provider_id,
                                          LeftUndone& undone);
  Outcome<> update_live_backup_for_hot_switch(Files& files, std::optional<std::string> expected_account,
                                              AppType app, const Provider& provider, LeftUndone& undone);
  /// The kept copy a switch to `provider` or an edit of it leaves, as `update_live_backup_for_hot_switch`
  /// stores it.
  Outcome<Json> kept_copy_for(Files& files, std::optional<std::string> expected_account, AppType app,
                              const Provider& provider, LeftUndone& undone);

  // ---- What the provider service asks.

  /// Whether a write of the app's live files must go to the backup instead.
  bool is_taken_over(Files& files, AppType app);
  Result<> perform_hot_switch(Files& files, AppType app, std::string_view provider_id, LeftUndone& undone);
  /// The provider into the backup and the taken-over files; false when the app is not taken over.
  Result<bool> sync_taken_over_live(Files& files, AppType app, const Provider& provider, LeftUndone& undone);
  /// What an edit of the current provider to `provider` changes in the kept copy as it stands (the edit read
  /// the files back into it and into the provider first); nothing where there is none. The caller holds the
  /// app's lock.
  Result<FileChange> kept_copy_change(Files& files, AppType app, const Provider& provider,
                                      LeftUndone& undone);
  /// An edit's change of the kept copy that a kill cut short, laid over the copy as the start finds it, with
  /// what was changed in the files meanwhile taken in first. The caller holds the app's lock.
  Result<> lay_over_kept_copy(Files& files, AppType app, const FileChange& change, LeftUndone& undone);
  /// The backup replaced for an edit of the current provider; the caller holds the app's lock.
  Result<> update_live_backup(Files& files, AppType app, const Provider& provider,
                              std::optional<std::string> leaving_account, LeftUndone& undone);
  /// What the user or the tool changed in the taken-over files meanwhile, put into the kept copy, so that a
  /// switch or an edit that rewrites the files keeps it; the caller holds the app's lock.
  void keep_changes_made_meanwhile(Files& files, AppType app, LeftUndone& undone);
  /// Codex's taken-over files rewritten for the provider; the caller holds Codex's lock.
  Result<> refresh_codex_takeover_live(Files& files, const Provider& provider, LeftUndone& undone);
  /// The user chose the app's provider themselves: a choice noted before an automatic switch is dropped.
  void user_chose(AppType app, LeftUndone& undone);

  /// The MCP list's change, put into the app's kept backup where that holds its servers.
  Result<> change_kept_server(AppType app, std::string_view id, const Json* spec) override;

  ProxyService& proxy() { return proxy_; }
  Database& db() { return projection_.db; }

 private:
  TakeoverContext context(Files& files, LeftUndone& undone) const {
    return {files, projection_, settings_,
            [&proxy = proxy_]() -> Outcome<ProxyUrls> {
              auto [origin, codex_url] = TRY(proxy.takeover_urls());
              return ProxyUrls{std::move(origin), std::move(codex_url)};
            },
            undone};
  }
  /// The steps of a switch under takeover (`hot_switch.cpp`).
  class HotSwitch;

  Outcome<> takeover_on(Files& files, AppType app, LeftUndone& undone);
  /// What the files of an app flagged as taken over are found to be as its takeover is taken up again.
  enum class FlaggedFiles {
    /// Taken over, their kept copy stored: nothing is to be done.
    PointAtProxy,
    /// Given back from their kept copy, to be pointed at the proxy again.
    GivenBackFromCopy,
    /// The tool's own, to be kept anew.
    TheToolsOwn,
  };
  Outcome<FlaggedFiles> read_flagged_files(Files& files, AppType app, LeftUndone& undone);
  /// The files kept as they are before a takeover first points them at the proxy, with what they hold read
  /// into the current provider.
  Outcome<> keep_files_before_takeover(Files& files, AppType app, LeftUndone& undone);
  /// The files pointed at the proxy and the flag stored, or the files put back.
  Outcome<> point_files_at_proxy(Files& files, AppType app, LeftUndone& undone);
  /// The files rewritten for the proxy, what they take noted first; true when it was.
  Outcome<bool> rewrite_noted(Files& files, AppType app, LeftUndone& undone);
  Outcome<> takeover_off(Files& files, AppType app, LeftUndone& undone);
  /// The files kept before a takeover points them at the proxy are read back into the current provider, as a
  /// switch reads them back: the files written for the proxy carry what the user changed in them by hand.
  void take_in_hand_edits(Files& files, AppType app, LeftUndone& undone);
  /// The files about to be given back taken into the current provider first, as a switch away takes them
  /// in, with the other rows following them: a row left older than the files would have another row's
  /// copy taken for that row's own at the next switch.
  void take_in_given_back(Files& files, AppType app, const Json& given_back, LeftUndone& undone);
  /// The kept files taken into the provider `left` (`TakeInKept`); gives the rows as they were.
  Result<std::vector<Provider>> take_in(AppType app, const Provider& left, Json kept,
                                        std::string_view written);
  Outcome<> backup_live(Files& files, AppType app, LeftUndone& undone);
  Outcome<> rewrite_live(Files& files, AppType app, const std::pair<std::string, std::string>& urls,
                         LeftUndone& undone);
  bool live_matches_current_proxy(Files& files, AppType app);
  /// Whether the files point at this machine's proxy: they hold the placeholder, or the address the takeover
  /// last wrote into them (`takeover_written_<app>`); with no such note, an address on this machine that is
  /// not the kept copy's own. A provider of the user's on this machine (a model server on loopback) is no
  /// proxy.
  bool files_point_at_proxy(AppType app, const TakeoverFacet& facet, const Json& live, const Json& kept);
  /// Whether a kept copy is of the app's files (`TakeoverFacet::is_kept_copy_with`), with its current
  /// provider.
  bool is_tools_kept_copy(Files& files, AppType app, const TakeoverFacet& facet, const Json& kept);
  Outcome<> sync_live_token_to_provider(Files& files, AppType app);
  Outcome<bool> restore_live_from_ssot(Files& files, AppType app, LeftUndone& undone);
  /// The current provider's files as a give-back writes them where no copy was kept, with what the files
  /// hold beside the proxy's members; none where that is the provider's files alone.
  std::optional<Json> provider_over_live(Files& files, AppType app, const Provider& provider,
                                         LeftUndone& undone);
  Outcome<> write_live_config_value(Files& files, AppType app, const Json& value, LeftUndone& undone);
  /// Notes what the takeover just wrote into the app's files, so that giving them back can tell what the
  /// user or the tool changed in them meanwhile: the files as the command last wrote or first read them.
  void note_written(Files& files, AppType app, LeftUndone& undone);
  /// Notes what the login file holds now as the takeover's write, the rest of the note as it stands: a
  /// login's move undone at start leaves in it what is no change of the user's.
  void note_login_written(Files& files, AppType app, LeftUndone& undone);
  /// What `held_note` notes for the app's kept copy as it is stored; none where there is no kept copy.
  Outcome<std::optional<std::string>> held_note_of(Files& files, AppType app,
                                                   const std::vector<HeldWrite>& writes);
  /// Stores the note (none: removes it); a note that could not be taken or stored is named to `undone`.
  void store_note(AppType app, const Outcome<std::optional<std::string>>& note, LeftUndone& undone);
  /// Runs `rewrite` with its writes held, makes them and notes them (`held_note`) as the takeover's write.
  Outcome<> write_noted(Files& files, AppType app, const std::function<Outcome<>(Files& files)>& rewrite,
                        LeftUndone& undone);
  /// What `note_written` notes: the files as they are, in the form of the kept copy `kept`.
  Outcome<std::string> written_note(Files& files, AppType app, const Json& kept);
  /// What a step whose writes were held (`writes`) notes as the takeover's write: the files as the writes
  /// leave them, and those they leave alone as the command read them.
  Outcome<std::string> held_note(Files& files, AppType app, const Json& kept,
                                 const std::vector<HeldWrite>& writes);
  /// The provider the user chose before a switch they did not ask for; none once they choose again.
  std::optional<std::string> user_choice(AppType app);
  void forget_user_choice(AppType app, LeftUndone& undone);
  /// The takeover ends: a switch the user did not ask for is not what the files are given back with, so
  /// the provider they chose is made current again first. The caller holds the app's lock.
  void give_back_user_choice(Files& files, AppType app, LeftUndone& undone);
  /// The takeover ended: neither what it wrote nor the user's choice before an automatic switch counts now.
  void forget_takeover_notes(AppType app, LeftUndone& undone);
  /// The kept copy with what changed in the taken-over files since the takeover last wrote them: everything
  /// but the proxy's address and placeholder key, which the takeover put there and the kept copy replaces.
  Json with_changes_made_meanwhile(Files& files, AppType app, Json kept);
  /// `with_changes_made_meanwhile`, with the reading of the files it laid over the copy (in the copy's
  /// form); none where it laid nothing.
  struct KeptWithChanges {
    Json kept;
    std::optional<Json> laid;
  };
  KeptWithChanges laid_over_kept(Files& files, AppType app, Json kept);
  /// `keep_changes_made_meanwhile`, giving the kept copy as it was before they were laid over it and as it
  /// is stored with them; none where nothing was laid or stored.
  struct KeptChange {
    Json before;
    Json after;
  };
  std::optional<KeptChange> take_changes_made_meanwhile(Files& files, AppType app, LeftUndone& undone);
  /// The kept copy built again from the current provider, with what was just changed in the files meanwhile
  /// (`laid`) laid over it too; the caller holds the app's lock.
  Outcome<> rebuild_kept_copy(Files& files, AppType app, const Provider& provider,
                              const std::optional<KeptChange>& laid, LeftUndone& undone);
  void reproject_mcp(Files& files, AppType app, LeftUndone& undone);
  void refresh_active_target(Files& files, AppType app);
  void warn_if_official(Files& files, AppType app);

  Projection projection_;
  SettingsStore& settings_;
  ProxyService& proxy_;
  EventSink* events_ = nullptr;
  McpService* mcp_ = nullptr;
  SnippetFromLive snippet_from_live_;
  TakeInKept take_in_kept_;
  NamesCredential credential_names_;
  PlainSwitch plain_switch_;
  /// Held by the start's takeover of the flagged apps and by the cleanup at Quit, which sets `exiting_`.
  std::mutex startup_takeover_;
  bool exiting_ = false;
  /// Whether the start's takeover is still to come or under way (`expect_startup_takeover`).
  std::mutex startup_pending_mutex_;
  std::condition_variable startup_settled_;
  bool startup_pending_ = false;
  void wait_for_startup_takeover();
  void startup_takeover_settled();
  Outcome<> set_takeover_settled(Files& files, AppType app, bool enabled, LeftUndone& undone);
};

/// The app's failover queue without entries whose provider is gone or may not be routed to, in queue order.
Outcome<std::vector<FailoverQueueItem>> usable_failover_queue(Database& db, AppType app);

/// Only the apps the proxy routes: "无效的应用类型: ..." or "<app> 不支持本地路由" otherwise.
Outcome<AppType> parse_proxy_app_type(std::string_view text);

}  // namespace quilvane
