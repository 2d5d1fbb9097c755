// What the provider service's files share: the traits of a tool they ask, and the notes a switch or an edit
// stores while it writes, from which a start after a kill finishes it (`finish_interrupted_switches`).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/provider.h"
#include "model/tool_traits.h"
#include "platform/write_plan.h"
#include "projection/live_settings.h"
#include "providers/provider_service.h"
#include "store/database.h"
#include "store/provider_store.h"
#include "store/settings_store.h"

namespace quilvane {

/// The apps with one current provider, kept both in the database and in the device's settings.
inline bool has_current_provider(AppType app) { return tool_traits(app).keeps_current; }

inline bool is_additive(AppType app) { return tool_traits(app).additive(); }

/// Switches of these apps, and their live files, are serialised by the app's switch lock.
inline bool takes_switch_lock(AppType app) { return tool_traits(app).takes_switch_lock; }

inline bool reprojects_mcp(AppType app) { return tool_traits(app).mcp; }

inline ProviderMeta& meta_of(Provider& provider) {
  if (!provider.meta) provider.meta.emplace();
  return *provider.meta;
}

/// Names the provider a switch is writing while it writes, for `finish_interrupted_switches`.
std::string switch_note_key(AppType app);

/// With `files`, what the write changes in each file (`noted_file_changes`), and for an edit with `row`, what
/// it changes in the provider's settings: a start after a kill lays those changes over the files and the row
/// as it finds them, so that what was changed there meanwhile stays.
Result<> note_switch(Database& db, AppType app, std::string_view provider_id, bool mark_local,
                     const Json* files = nullptr, const Json* row = nullptr);

/// The writes of the provider into its tool's files, held within the plans of `files`: made by it once what
/// they change is noted. They are made from the files as the command read them (`WritePlan::held_as_read`),
/// so that a write of the tool's since is neither in them nor in the note. `then`, where given, runs within
/// the same held plan after the provider's write (the MCP servers of a file that holds them), so that one
/// write of each file holds both.
Result<std::vector<HeldWrite>> held_live_write(Files& files, const Projection& projection, AppType app,
                                               const Provider& provider, LeftUndone& undone,
                                               const std::function<void(Files& held)>& then = {});

/// A noted change of the provider's settings laid over its row as it is now, and stored.
Result<> lay_noted_row(Database& db, AppType app, Provider& row, const Json& noted);

/// Names the provider an edit under takeover is writing into the row and the kept copy.
std::string takeover_edit_note_key(AppType app);

/// A note left standing would make the next start write the provider's files again, over what was changed in
/// them by hand since: it is named to `undone`, which the command answers with.
void forget_switch_note(Database& db, AppType app, LeftUndone& undone);

/// The steps of a switch that a tool's login facet takes through the service.
class ProviderService::SteppedSwitch final : public SwitchSteps {
 public:
  SteppedSwitch(ProviderService& service, Files& files, AppType app, LeftUndone& undone)
      : service_(service), files_(files), app_(app), undone_(undone) {}

  Result<> note_switch(std::string_view provider_id, bool mark_local, const Json* files) override {
    return quilvane::note_switch(service_.projection_.db, app_, provider_id, mark_local, files);
  }
  void forget_switch_note() override { quilvane::forget_switch_note(service_.projection_.db, app_, undone_); }
  std::optional<std::string> local_current() override {
    return service_.settings_.get_local_current_provider_id(app_);
  }
  Result<> set_local_current(const std::optional<std::string>& provider_id) override {
    return service_.settings_.set_local_current_provider_id(files_, app_, provider_id);
  }
  Result<> set_current(std::string_view provider_id) override {
    return set_current_provider(service_.projection_.db, app_, provider_id);
  }
  bool has_takeover() override { return service_.takeover_ != nullptr; }
  bool live_has_placeholder() override { return service_.takeover_->live_has_placeholder(files_, app_); }
  Result<> update_live_backup(const Provider& provider, std::optional<std::string> leaving_account) override {
    return service_.takeover_->update_live_backup(files_, app_, provider, std::move(leaving_account),
                                                  undone_);
  }
  Result<> refresh_takeover_live(const Provider& provider) override {
    return service_.takeover_->refresh_takeover_live(files_, provider, undone_);
  }
  void resync_mcp() override { service_.resync_mcp(files_, app_, undone_); }
  void servers_into(Files& held) override {
    if (const auto within = service_.servers_within(app_)) within(held);
  }
  LeftUndone& undone() override { return undone_; }

 private:
  ProviderService& service_;
  /// The handle of the switch the steps are part of.
  Files& files_;
  AppType app_;
  LeftUndone& undone_;
};

}  // namespace quilvane
