// What the provider service needs of one tool's live files: reading them back in a provider's form, writing a
// provider into them, and, for tools that list several providers at once, finding and removing one.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/left_undone.h"
#include "model/app_type.h"
#include "model/provider.h"
#include "platform/write_plan.h"
#include "store/database.h"

namespace quilvane {

class CodexAccountTokens;

/// The functions that read or write the files take the handle of the plan the work runs under (`Files`).
class LiveProjector {
 public:
  virtual ~LiveProjector() = default;

  /// The live files in the form of a provider's `settingsConfig`.
  virtual Result<Json> read_live(Files& files) = 0;
  /// Writes a provider whose settings are already resolved (snippet merged, tokens filled in).
  virtual Result<> write_live(Files& files, const Provider& provider) = 0;
  /// The live settings as an imported provider keeps them; by default what `read_live` gives.
  virtual Result<Json> read_for_import(Files& files) { return read_live(files); }
  /// For a tool whose provider may be a login bound to a signed-in account (`account_bound_live`): makes the
  /// provider, its settings prepared, what the write takes, with the account's current tokens from
  /// `accounts`. A renewed sign-in that cannot reach the tool's own login is named to `undone`.
  virtual Result<> resolve_login(Provider& resolved, CodexAccountTokens* accounts, LeftUndone& undone) {
    (void)resolved;
    (void)accounts;
    (void)undone;
    return {};
  }
  /// Fails when the live files are not what the tool can read, before a write replaces them; by default
  /// when `read_live` fails.
  virtual Result<> check_live(Files& files) {
    TRY(read_live(files));
    return {};
  }
  /// Every file a write may replace, so that a failed switch can put them all back.
  virtual std::vector<Path> live_files() = 0;
  /// Every file of the tool's that the program writes beside its prompt file: the live files, and where it
  /// keeps them apart, its MCP servers' (Claude Code's `~/.claude.json`).
  virtual std::vector<Path> written_files() { return live_files(); }

  /// Whether the tool's file lists several providers at once (OpenCode, OpenClaw, Hermes).
  virtual bool additive() const { return false; }
  /// Additive tools: the provider ids the live file holds, in file order.
  virtual Result<std::vector<std::string>> live_provider_ids(Files& files) {
    (void)files;
    return std::vector<std::string>();
  }
  /// Additive tools: the provider entries of the live file, in file order.
  virtual Result<JsonObject> live_provider_entries(Files& files) {
    (void)files;
    return JsonObject();
  }
  /// Additive tools: whether an entry of the live file becomes a provider on import; a tool that refuses one
  /// logs why.
  virtual bool imports_entry(std::string_view id, const Json& entry) {
    (void)id;
    (void)entry;
    return true;
  }
  /// Additive tools: the name an imported entry's provider gets.
  virtual std::string imported_name(std::string_view id, const Json& entry) {
    (void)entry;
    return std::string(id);
  }
  /// Follow-up after a switch to the provider, such as the tool's default model; failures only warn.
  virtual Result<> apply_defaults(Files& files, const Provider& provider) {
    (void)files;
    (void)provider;
    return {};
  }
  /// Additive tools: takes one provider out of the live file; an absent id is no error.
  virtual Result<> remove_live_provider(Files& files, std::string_view id);

  /// Another provider's settings (`other`) made to follow the files as they are (`live`, as `read_live` gives
  /// them), before a switch stores them into the provider they were written from (`leaving`, as it is
  /// stored). A tool whose write lays the provider's own copy of a file over the file gives back what both
  /// copies hold alike as the file holds it now, so that a key the user changed or removed there while the
  /// leaving one was current is not undone by the other's older copy; the provider the switch writes
  /// (`written`) takes in the rest of the file too, as the file holds it once written, so that a key there
  /// that the user removes later is known to its copy. By default `other` as it is.
  virtual Json follow_hand_edits(const Json& leaving, const Json& live, Json other, bool written) {
    (void)leaving;
    (void)live;
    (void)written;
    return other;
  }

  /// Takes out of read-back live settings what the live write injects and the stored provider must not keep.
  virtual Json sanitize_backfill(const Provider& stored, Json live) {
    (void)stored;
    return live;
  }
};

/// One projector an app; an app without one has no live files this program can write yet.
class LiveProjectors {
 public:
  void set(AppType app, std::unique_ptr<LiveProjector> projector) {
    projectors_[static_cast<std::size_t>(app)] = std::move(projector);
  }
  LiveProjector* find(AppType app) const { return projectors_[static_cast<std::size_t>(app)].get(); }
  /// Fails for an app whose tool this program cannot write.
  Result<LiveProjector*> get(AppType app) const;

 private:
  std::array<std::unique_ptr<LiveProjector>, kAllApps.size()> projectors_;
};

/// A write to one tool's file (any the program writes: its live files, its MCP servers' file, its prompt
/// file) that reaches another tool's file, through a link of the file or of its folder, is refused, naming
/// both: it would put one tool's settings into the other's. Two tools' prompt files linked as one are left
/// as the user made them. For `set_link_guard`.
Result<> refuse_another_tools_file(const LiveProjectors& projectors, const Path& target, const Path& reached);

/// The member names of an object, in order.
std::vector<std::string> member_keys(const JsonObject& object);

}  // namespace quilvane
