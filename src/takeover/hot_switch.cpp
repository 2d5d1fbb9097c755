// The switch of an app taken over: the provider the proxy serves it with changes, and with it the kept copy
// of the tool's files (the live backup), the files themselves and both current marks, one after the other.
// `HotSwitch::kSteps` lists the steps in order, each beside what puts it back when a later one fails; the
// switch's note, stored before anything reaches the files, lets a start after a kill in the middle put them
// all back (`undo_interrupted_hot_switches`). What differs by tool is its takeover facet.
#include "base/left_undone.h"
#include "base/log.h"
#include "base/told.h"
#include "formats/file_changes.h"
#include "model/provider_kind.h"
#include "projection/noted_writes.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "takeover/takeover_notes.h"
#include "takeover/takeover_service.h"
#include "tools/takeover_facet.h"

namespace quilvane {

namespace {

/// The provider the user chose, while an automatic switch has made another one current.
std::string user_choice_key(AppType app) { return fmt::format("takeover_user_choice_{}", app_id(app)); }

}  // namespace

class TakeoverService::HotSwitch {
 public:
  HotSwitch(TakeoverService& service, Files& files, AppType app, std::string_view provider_id,
            LeftUndone& undone)
      : s_(service),
        app_(app),
        id_(app_id(app)),
        provider_id_(provider_id),
        facet_(takeover_facet(app)),
        undone_(undone),
        files_(files) {}

  /// True when the current provider changed.
  Outcome<bool> run() {
    TRY(read_target());
    TRY(read_previous());
    const bool changed = previous_id_ != provider_id_;
    s_.keep_changes_made_meanwhile(files_, app_, undone_);
    TRY(read_kept_state());
    // A tool whose files are its own reads its provider from them: the switch writes them as any switch
    // does, so that the files and the current marks never name two providers.
    if (!in_force_ && s_.plain_switch_) {
      if (auto switched = s_.plain_switch_(files_, app_, provider_id_, undone_); !switched)
        return fail(switched.error());
      s_.proxy_.set_active_target(id_, target_.id, target_.name);
      return changed;
    }
    TRY(capture_before());
    std::size_t done = 0;
    for (const Step& step : kSteps) {
      if (auto made = (this->*step.make)(); !made) {
        // The step that failed may have made part of its change (the kept copy stored, the files refused):
        // it is put back with the ones before it.
        if (step.undo) (this->*step.undo)();
        while (done > 0) {
          if (const auto undo = kSteps[--done].undo) (this->*undo)();
        }
        // The note goes last: until then, a kill puts back what is still to be put back.
        if (noted_) forget_note();
        return fail(made.error());
      }
      ++done;
    }
    finish();
    return changed;
  }

 private:
  // ---- What the switch starts from; nothing is changed.

  Outcome<> read_target() {
    const auto found = TRY(with_text(get_provider_by_id(s_.db(), provider_id_, app_), "读取供应商失败: {}"));
    if (!found) return fail_told(Told::ProviderNotFound, {provider_id_}, "供应商不存在: {}", provider_id_);
    // Re-selecting the current provider writes it with what its kept files read back (below).
    target_ = *found;
    if (has_category(target_, ProviderCategory::Official) && !(facet_ && facet_->serves_official(target_))) {
      return fail_told(
          Told::TakeoverOfficialProvider, {app_id(app_)},
          "代理接管模式下不能切换到官方供应商 (Cannot switch to official provider during proxy takeover)");
    }
    return {};
  }

  Outcome<> read_previous() {
    const auto current = find_current_provider(files_, s_.db(), s_.settings_, app_);
    if (!current) return fail_after(current.error(), "读取当前供应商失败: {}", current.error());
    if (*current) previous_id_ = (*current)->id;
    if (previous_id_)
      previous_ = TRY(with_text(get_provider_by_id(s_.db(), *previous_id_, app_), "读取原供应商失败: {}"));
    const auto bound = [&](const std::optional<Provider>& provider) -> std::optional<std::string> {
      if (!provider || !facet_) return std::nullopt;
      return facet_->bound_account(*provider);
    };
    const std::optional<std::string> previous_account = bound(previous_);
    new_account_ = bound(target_);
    if (previous_account && previous_account != new_account_) release_ = previous_account;
    saved_local_ = s_.settings_.get_local_current_provider_id(app_);
    return {};
  }

  Outcome<> read_kept_state() {
    const auto backup =
        TRY(with_text(get_live_backup(s_.db(), app_), fmt::format("读取 {} 备份失败: {{}}", id_)));
    // A kept copy that cannot be read is the only copy of the tool's own files: the switch writes no copy
    // over it.
    if (backup) {
      if (const auto parsed = parse_json(backup->original_config); !parsed)
        return fail_told(Told::KeptCopyDamaged, {id_}, "解析 {} 备份失败: {}", id_, parsed.error());
    }
    has_backup_ = backup.has_value();
    has_placeholder_ = live_config_has_proxy_placeholder(files_, app_);
    in_force_ = has_backup_ || has_placeholder_;
    return {};
  }

  /// What the files and their kept copy hold before the switch, for putting them back.
  Outcome<> capture_before() {
    if (!in_force_) return {};
    if (facet_ && release_) expected_refresh_ = facet_->login_refresh_token(files_, *release_);
    backup_before_ =
        TRY(with_text(get_live_backup(s_.db(), app_), fmt::format("读取 {} 原备份失败: {{}}", id_)));
    if (facet_) {
      snapshot_ = TRY(with_text(facet_->snapshot_live(files_),
                                fmt::format("捕获 {} 热切换前状态失败: {{}}", message_name(app_))));
    }
    return {};
  }

  // ---- The steps, in the order of `kSteps`.

  /// The kept files are the user's own configuration of the provider being left (or re-selected): they are
  /// stored into it before the backup is replaced, as a plain switch reads the live files back, and the
  /// other providers' rows follow them as they do then.
  Outcome<> take_kept_files_in() {
    if (!previous_ || !backup_before_) return {};
    auto kept = parse_json(backup_before_->original_config);
    if (!kept || value_has_proxy_placeholder(app_, *kept)) return {};
    const JsonObject carried = carry_users_credentials(*kept);
    rows_before_ = TRY(with_text(
        s_.take_in(app_, *previous_, std::move(*kept), previous_id_ != provider_id_ ? provider_id_ : ""),
        "保存原供应商的 Live 配置失败: {}"));
    // The provider switched to as the rows that followed the kept files left it.
    if (!rows_before_.empty()) {
      const auto taken =
          TRY(with_text(get_provider_by_id(s_.db(), provider_id_, app_), "读取供应商失败: {}"));
      if (taken) target_ = *taken;
    }
    // What is carried goes into the files and the kept copy written for it, not into its row, with the value
    // the user left in the files: the row's may be an older one of the user's own.
    if (!carried.empty() && target_.settings_config.is_object()) {
      Json& env = target_.settings_config.as_object()["env"];
      if (!env.is_object()) env = JsonObject();
      for (const auto& member : carried) env.as_object()[member.key()] = member.value();
    }
    return {};
  }

  /// Under failover the provider left may be one the proxy chose, not the user: a variable named as a
  /// credential that it never held is one the user wrote into the files meanwhile. It is taken out of the
  /// kept files and given back, to go on with the files to the provider switched to, as it stays in them
  /// without failover, and never into the row of a provider it was not given to.
  JsonObject carry_users_credentials(Json& kept) {
    JsonObject carried;
    if (!s_.credential_names_ || !kept.is_object()) return carried;
    JsonObject* env = find_object(kept, "env");
    const std::optional<std::string> chosen = env ? s_.user_choice(app_) : std::nullopt;
    if (!chosen || *chosen == previous_->id) return carried;
    const JsonObject* own = JsonView(previous_->settings_config)["env"].object();
    for (const auto& member : *env) {
      if (s_.credential_names_(member.key()) && !(own && own->contains(member.key())))
        carried[member.key()] = member.value();
    }
    for (const auto& member : carried) remove_member(*env, member.key());
    return carried;
  }

  void put_rows_back() {
    if (rows_before_.empty()) return;
    if (auto restored = save_providers(s_.db(), app_, rows_before_); !restored)
      log::error("{} 热切换失败后恢复原供应商失败: {}", id_, restored.error());
  }

  /// The files' rewrite is held until the note says what it changes in them, so that a start undoing the
  /// switch takes that change back out of the files as it finds them, and what the user or the tool changed
  /// in them while the program was down stays. The login a switch moves is noted by a digest of what it
  /// leaves in its file alone; its write is laid over the file as it is, and refused where it changed there.
  Outcome<> prepare_writes() {
    if (!in_force_) return {};
    kept_after_ = TRY(s_.kept_copy_for(files_, release_, app_, target_, undone_));
    if (!facet_) return {};
    // From the files as the switch read them, not as they are by now: what the tool wrote since is laid
    // over the writes as they are made, and is the tool's, to be taken into the kept copy, never noted as
    // the takeover's own.
    WritePlan staged = WritePlan::held_as_read();
    TRY(staged.run(files_, [&](Files& staging) -> Outcome<> {
      return facet_->rewrite_for_switch(s_.context(staging, undone_), target_,
                                        SwitchAccounts{release_, new_account_, expected_refresh_},
                                        has_backup_, has_placeholder_);
    }));
    writes_ = staged.release();
    // What the rewrite writes, as the takeover's own: the held files, and those it leaves alone as the
    // switch read them, since what the tool writes meanwhile is laid into the files with it and is the
    // tool's, to be taken into the kept copy.
    written_ = TRY(s_.held_note(files_, app_, *kept_after_, writes_));
    return {};
  }

  Outcome<> note_switch() {
    JsonObject note{
        {"current", optional_text(previous_id_)},
        {"local", optional_text(saved_local_)},
        {"backup", backup_before_ ? Json(backup_before_->original_config) : Json(nullptr)},
    };
    if (in_force_) {
      const auto login = facet_ ? facet_->login_file() : std::nullopt;
      note["files"] =
          noted_file_changes(files_, writes_, login ? std::optional<Path>(login->first) : std::nullopt);
    }
    if (auto noted = set_setting(s_.db(), hot_switch_note_key(id_), write_json(Json(std::move(note))));
        !noted)
      return fail_after(noted.error(), "记录 {} 热切换失败: {}", id_, noted.error().text());
    noted_ = true;
    return {};
  }

  Outcome<> write_kept_copy_and_files() {
    if (!in_force_) return {};
    TRY(with_text(save_live_backup(s_.db(), app_, write_json(*kept_after_)),
                  fmt::format("更新 {} 备份失败: {{}}", id_)));
    for (const HeldWrite& write : writes_) TRY(as_text(files_.make_held_write(write)));
    return {};
  }

  void put_kept_copy_and_files_back() {
    if (!in_force_) return;
    auto put_back = backup_before_ ? save_live_backup(s_.db(), app_, backup_before_->original_config)
                                   : delete_live_backup(s_.db(), app_);
    if (!put_back) log::error("{} 热切换失败后恢复原备份失败: {}", id_, put_back.error());
    if (snapshot_) {
      if (auto restored = snapshot_->restore(files_); !restored) {
        log::error("{} 热切换失败后恢复 {} Live 状态失败: {}", id_, message_name(app_), restored.error());
      }
      return;
    }
    if (!previous_id_) return;
    const auto row = get_provider_by_id(s_.db(), *previous_id_, app_);
    if (!row || !*row || !facet_) return;
    const Outcome<> again = facet_->follow_provider(s_.context(files_, undone_), **row, has_placeholder_);
    if (!again) log::error("{} 热切换失败后恢复原 Live 配置失败: {}", id_, again.error());
  }

  Outcome<> mark_local_current() {
    if (auto marked = s_.settings_.set_local_current_provider_id(files_, app_, std::string(provider_id_));
        !marked)
      return fail_after(marked.error(), "更新本地当前供应商失败: {}", marked.error().text());
    return {};
  }

  void put_local_current_back() {
    if (auto restored = s_.settings_.set_local_current_provider_id(files_, app_, saved_local_); !restored)
      log::error("数据库切换失败后恢复本地当前供应商失败: {}", restored.error());
  }

  Outcome<> mark_current() {
    if (auto marked = set_current_provider(s_.db(), app_, provider_id_); !marked)
      return fail_after(marked.error(), "更新当前供应商失败: {}", marked.error().text());
    return {};
  }

  /// What the switch wrote is noted as the takeover's in the step that forgets the switch: a kill between
  /// the two would leave the files of the provider switched to compared with the write of the one left, and
  /// take their difference for the user's.
  void finish() {
    if (!written_) {
      forget_note();
    } else if (auto noted = set_setting_deleting(s_.db(), takeover_written_key(app_), *written_,
                                                 hot_switch_note_key(id_));
               !noted) {
      log::warn("记录 {} 接管写入的 Live 配置失败（交还时将原样恢复备份）: {}", id_, noted.error());
      undone_.name(warning(Told::TakeoverNoteNotStored, {id_}, noted.error()));
      forget_note();
    }
    s_.proxy_.set_active_target(id_, target_.id, target_.name);
  }

  void forget_note() {
    if (auto cleared = delete_setting(s_.db(), hot_switch_note_key(id_)); !cleared) {
      log::error("删除 {} 热切换记录失败: {}", id_, cleared.error());
      undone_.name(warning(Told::SwitchNoteLeft, {id_}, cleared.error()));
    }
  }

  struct Step {
    Outcome<> (HotSwitch::*make)();
    /// What puts the step back when a later one fails; none where the step changes nothing a failure leaves.
    void (HotSwitch::*undo)();
  };
  /// The steps in order, each beside what puts it back.
  static constexpr Step kSteps[] = {
      {&HotSwitch::take_kept_files_in, &HotSwitch::put_rows_back},
      {&HotSwitch::prepare_writes, nullptr},
      {&HotSwitch::note_switch, nullptr},
      {&HotSwitch::write_kept_copy_and_files, &HotSwitch::put_kept_copy_and_files_back},
      {&HotSwitch::mark_local_current, &HotSwitch::put_local_current_back},
      {&HotSwitch::mark_current, nullptr},
  };

  TakeoverService& s_;
  const AppType app_;
  const std::string id_;
  const std::string_view provider_id_;
  const TakeoverFacet* const facet_;
  /// What the switch goes on without.
  LeftUndone& undone_;
  /// The plans the switch runs under.
  Files& files_;

  Provider target_;
  std::optional<std::string> previous_id_;
  std::optional<Provider> previous_;
  std::optional<std::string> release_;
  std::optional<std::string> new_account_;
  std::optional<std::string> saved_local_;
  bool has_backup_ = false;
  bool has_placeholder_ = false;
  /// The files point at the proxy, or their kept copy stands: the takeover holds them.
  bool in_force_ = false;

  std::optional<std::string> expected_refresh_;
  std::optional<LiveBackup> backup_before_;
  std::unique_ptr<LiveSnapshot> snapshot_;
  std::vector<Provider> rows_before_;
  std::optional<Json> kept_after_;
  std::vector<HeldWrite> writes_;
  std::optional<std::string> written_;
  bool noted_ = false;
};

Outcome<bool> TakeoverService::perform_hot_switch_locked(Files& files, AppType app,
                                                         std::string_view provider_id, LeftUndone& undone) {
  return HotSwitch(*this, files, app, provider_id, undone).run();
}

Result<> TakeoverService::perform_hot_switch(Files& files, AppType app, std::string_view provider_id,
                                             LeftUndone& undone) {
  if (auto switched = perform_hot_switch_locked(files, app, provider_id, undone); !switched) {
    return fail(switched.error());
  }
  forget_user_choice(app, undone);
  return {};
}

// ---- The switches the user, the failover and the end of a takeover ask for

Outcome<bool> TakeoverService::hot_switch(Files& files, std::string_view app_text,
                                          std::string_view provider_id, LeftUndone& undone) {
  const AppType app = TRY(parse_takeover_app(app_text));
  wait_for_startup_takeover();
  const auto guard = proxy_.locks().acquire_blocking(app_id(app));
  return perform_hot_switch_locked(files, app, provider_id, undone);
}

std::optional<std::string> TakeoverService::user_choice(AppType app) {
  const auto noted = get_setting(db(), user_choice_key(app));
  if (!noted) {
    log::warn("读取 {} 用户选择的供应商失败: {}", app_id(app), noted.error());
    return std::nullopt;
  }
  if (!*noted) return std::nullopt;
  const auto provider = get_provider_by_id(db(), **noted, app);
  if (!provider || !*provider) return std::nullopt;
  return *noted;
}

void TakeoverService::forget_user_choice(AppType app, LeftUndone& undone) {
  if (auto cleared = delete_setting(db(), user_choice_key(app)); !cleared) {
    log::warn("删除 {} 用户选择的供应商记录失败: {}", app_id(app), cleared.error());
    undone.name(warning(Told::TakeoverNoteLeft, {app_id(app)}, cleared.error()));
  }
}

void TakeoverService::user_chose(AppType app, LeftUndone& undone) {
  if (!is_takeover_app(app)) return;
  const auto noted = get_setting(db(), user_choice_key(app));
  // Most switches find none: they leave the database alone.
  if (noted && !*noted) return;
  forget_user_choice(app, undone);
}

void TakeoverService::forget_takeover_notes(AppType app, LeftUndone& undone) {
  forget_user_choice(app, undone);
  if (auto cleared = delete_setting(db(), takeover_written_key(app)); !cleared) {
    log::warn("删除 {} 接管写入记录失败: {}", app_id(app), cleared.error());
    undone.name(warning(Told::TakeoverNoteLeft, {app_id(app)}, cleared.error()));
  }
}

Outcome<bool> TakeoverService::automatic_switch(Files& files, std::string_view app_text,
                                                std::string_view provider_id, LeftUndone& undone) {
  const AppType app = TRY(parse_takeover_app(app_text));
  wait_for_startup_takeover();
  const auto guard = proxy_.locks().acquire_blocking(app_id(app));
  const auto current = find_current_provider(files, db(), settings_, app);
  if (current && *current && (*current)->id != provider_id && !user_choice(app)) {
    if (auto noted = set_setting(db(), user_choice_key(app), (*current)->id); !noted) {
      log::warn("记录 {} 用户选择的供应商失败: {}", app_id(app), noted.error());
      undone.name(warning(Told::TakeoverNoteNotStored, {app_id(app)}, noted.error()));
    }
  }
  return perform_hot_switch_locked(files, app, provider_id, undone);
}

Outcome<> TakeoverService::switch_proxy_target(Files& files, std::string_view app_text,
                                               std::string_view provider_id, LeftUndone& undone) {
  const AppType app = TRY(parse_takeover_app(app_text));
  const bool changed = TRY(hot_switch(files, app_id(app), provider_id, undone));
  forget_user_choice(app, undone);
  if (changed) {
    log::info("代理模式：已切换 {} 的目标供应商为 {}", app_id(app), provider_id);
  } else {
    log::debug("代理模式：{} 已对齐到目标供应商 {}", app_id(app), provider_id);
  }
  return {};
}

void TakeoverService::give_back_user_choice(Files& files, AppType app, LeftUndone& undone) {
  const auto chosen = user_choice(app);
  if (!chosen) return;
  const auto current = find_current_provider(files, db(), settings_, app);
  if (!current || !*current || (*current)->id == *chosen) return;
  if (auto back = perform_hot_switch_locked(files, app, *chosen, undone); !back) {
    log::warn("{} 结束接管前切回用户选择的供应商 {} 失败: {}", app_id(app), *chosen, back.error());
    undone.name(warning(Told::UserChoiceNotRestored, {app_id(app)}, back.error()));
  } else {
    log::info("{} 结束接管：已切回用户选择的供应商 {}", app_id(app), *chosen);
  }
}

}  // namespace quilvane
