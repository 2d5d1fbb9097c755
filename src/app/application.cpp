#include "app/application.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "accounts/codex_oauth.h"
#include "accounts/copilot_auth.h"
#include "accounts/xai_oauth.h"
#include "app/app_state_root.h"
#include "app/codex_live_auth.h"
#include "app/legacy_migration.h"
#include "app/provider_directory.h"
#include "app/proxy_accounts.h"
#include "app/proxy_server_host.h"
#include "app/skill_steps.h"
#include "app/startup_database.h"
#include "app/startup_dialogs.h"
#include "app/startup_imports.h"
#include "app/sync_hooks.h"
#include "app/takeover_steps.h"
#include "app/tray.h"
#include "app/tray_usage.h"
#include "base/app_identity.h"
#include "base/app_switch_locks.h"
#include "base/event_sink.h"
#include "base/json_readings.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/thread_name.h"
#include "commands/app_state.h"
#include "commands/command_groups.h"
#include "commands/profile_commands.h"
#include "deeplink/deeplink_import.h"
#include "formats/file_changes.h"
#include "formats/toml_document.h"
#include "model/core_events.h"
#include "model/tool_traits.h"
#include "net/outbound_proxy.h"
#include "net/updater.h"
#include "platform/crash_hook.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/locale.h"
#include "platform/temporary_files.h"
#include "platform/write_plan.h"
#include "prompts/prompt_service.h"
#include "sessions/session_usage_sync.h"
#include "settings/app_directory.h"
#include "settings/legacy_config_loader.h"
#include "settings/log_settings.h"
#include "settings/settings_store.h"
#include "settings/tool_paths.h"
#include "shell/build_settings.h"
#include "shell/lightweight_mode.h"
#include "store/backup.h"
#include "store/database_file_check.h"
#include "store/library_store.h"
#include "store/maintenance.h"
#include "store/provider_store.h"
#include "store/proxy_store.h"
#include "store/settings_store.h"
#include "store/startup_status.h"
#include "sync/auto_sync.h"
#include "sync/sql_import.h"
#include "sync/sync_service.h"
#include "tools/codex/takeover_files.h"
#include "tools/prompt_facet.h"
#include "tools/skills_facet.h"
#include "usage/cost_backfill.h"
#include "usage/model_pricing_service.h"
#include "usage/usage_events.h"

namespace quilvane {

namespace {

/// Keeps the database in shape: everything once at start; then the age of the newest backup every hour and
/// the clean-ups every day. A failure is logged and the timer goes on.
Task<Result<>> maintain_once(Database& database, bool clean_up) {
  co_return co_await run_blocking([&database, clean_up] {
    const ThreadNamed upkeep(kUpkeepThread);
    const std::uint32_t interval = settings_store().get_backup_interval_hours();
    return clean_up ? run_periodic_maintenance(database, interval) : run_backup_age_check(database, interval);
  });
}

Task<> run_maintenance_timer(Database& database) {
  if (auto done = co_await maintain_once(database, true); !done) {
    log::warn("Periodic backup failed on startup: {}", done.error());
  }
  for (int tick = 1;; ++tick) {
    co_await sleep_for(kBackupAgeCheckPeriod);
    if (auto done = co_await maintain_once(database, tick % kChecksPerCleanup == 0); !done) {
      log::warn("Periodic maintenance timer failed: {}", done.error());
    }
  }
}

/// The shell's events as the services below it see them.
class ShellEvents final : public EventSink {
 public:
  explicit ShellEvents(Shell& shell) : shell_(shell) {}
  void emit(std::string_view event, const Json& payload) override { shell_.emit(event, payload); }

 private:
  Shell& shell_;
};

class Application {
 public:
  ~Application() {
    set_live_file_notices(nullptr);
    set_link_guard(nullptr);
    set_change_layer({}, {});
  }

  Application(Shell& shell, UpdateSource updates) : shell_(shell), events_(shell), handle_{shell, states_} {
    updater_.endpoints = std::move(updates.endpoints);
    updater_.public_key = std::move(updates.public_key);
    updater_.current_version = std::string(kAppVersion);
    // Also after a set-up that ends early: a database too new for this program asks for an update.
    states_.manage(updater_);
    set_prompt_file_locator(&locate_prompt_file);
  }

  int run() {
    ShellHooks hooks;
    hooks.setup = [this] { return setup(); };
    hooks.ipc = [this](IpcInvocation call) { return command_table().dispatch(call, handle_); };
    hooks.close_requested = [this](std::string_view label) { close_requested(label); };
    hooks.exit_requested = [this](std::optional<int> code) { exit_requested(code); };
    hooks.page_loaded = [this](std::string_view label, std::string_view url) { page_loaded(label, url); };
    hooks.second_instance = [this](std::vector<std::string> args) {
      log::info("=== Single Instance Callback Triggered ===");
      log::debug("Args count: {}", args.size());
      for (std::size_t i = 0; i < args.size(); ++i)
        log::debug("  arg[{}]: {}", i, redact_url_for_log(args[i]));
      leave_lightweight_mode();
      if (!deeplinks_.deliver_arguments(args, "single_instance args")) {
        log::info("ℹ No deep link URL found in args (this is expected on macOS when launched via system)");
      }
      bring_to_front();
    };
    // The menu is built afresh whenever the icon is touched, so that it shows what is current.
    hooks.tray_clicked = [this] {
      if (tray_) tray_->refresh();
      refresh_usage_for_tray();
    };
    hooks.tray_menu_opened = [this] { refresh_usage_for_tray(); };
    hooks.tray_item_chosen = [this](std::string_view id) {
      if (tray_) tray_->handle_menu_item(id);
    };
    const int code = shell_.run(std::move(hooks));
    // The usage rows and health updates still on their way: nothing is lost on a Quit.
    sync_service_ptr_.store(nullptr, std::memory_order_release);
    if (database_) database_->flush_deferred();
    return code;
  }

 private:
  /// The set-up sequence: each step a line. Only what the program cannot run without ends it.
  Result<> setup() {
    // The steps below each read the tools' files; one reading of each text serves them all.
    const toml::SharedReadings readings;
    const SharedJsonReadings json_readings;
    TRY(start_logging());
    config_dir_ = get_app_config_dir();
    keep_temporary_places_in(config_dir_ / "temporary-places");
    settle_unusable_database(shell_, config_dir_);
    const bool first_database = !path_exists(config_dir_ / kDatabaseFile);
    std::optional<MultiAppConfig> legacy;
    if (first_database && legacy_config_present(config_dir_)) legacy = load_legacy_config(shell_);
    if (database_too_new(shell_, config_dir_)) return {};
    open_database();
    settle_interrupted_replace();
    apply_stored_log_level();
    if (!legacy && legacy_config_present(config_dir_) && earlier_legacy_import_failed(*database_))
      legacy = load_legacy_config(shell_);
    if (legacy) import_legacy_config(*database_, config_dir_, *legacy);
    load_codex_accounts();
    build_app_state();
    set_link_guard([&projectors = app_state_->projectors](const Path& target, const Path& reached) {
      return refuse_another_tools_file(projectors, target, reached);
    });
    set_change_layer(
        [](const Path& file) { return file_language(file) != FileLanguage::Unknown || judged_whole(file); },
        &lay_written_over);
    remove_left_temporary_files(config_dir_, *app_state_);
    build_sync_service();
    // Each step of the start that writes the tools' files does so unasked, as a command that writes them
    // would: under a laid-over plan of its own.
    const auto laid_over = [](auto&& step) { WritePlan::laid_over().run(step); };
    // Before the switches a kill cut short are finished: the settle's own edits read what was changed in
    // the files by hand, which finishing them first would write over.
    laid_over([&](Files& files) { sync_service_->finish_interrupted_settle(files); });
    settle_interrupted_switches();
    laid_over([&](Files& files) { start_skills(files); });
    laid_over([&](Files& files) { sync_service_->finish_interrupted_post_sync(files); });
    import_live_providers(*app_state_, *database_,
                          settings_store().get_app_settings().first_run_notice_confirmed.value_or(false));
    run_startup_rewrites(*app_state_);
    start_codex_migrations();
    import_mcp_servers_once(*app_state_);
    // Each tool's existing prompt file becomes its first entry, once, while no app has any.
    Files no_plan;
    import_prompts_at_startup(no_plan, *database_);
    build_tray();
    load_copilot_accounts();
    load_xai_accounts();
    start_outbound_client();
    app_state_->takeover.expect_startup_takeover();
    spawn(run_startup_recovery_task(*app_state_));
    decide_window_visibility();
    return {};
  }

  /// Pins the configuration directory and starts logging into it.
  Result<> start_logging() {
    // Without a log file the folder the program keeps everything in cannot be written either: the user is
    // told, with the cause (the folder that cannot be made, else the file), and may make it writable and try
    // again, or put back a folder chosen in Settings.
    pin_default_app_config_dir(TRY(open_log_in_config_folder(shell_)));
    log::set_max_level(log::Level::Info);
    log::info("=== {} v{} started ===", kAppName, kAppVersion);
    for (const Path& own : {get_default_app_config_dir(), get_app_config_dir()}) {
      if (const auto tightened = make_folder_private(own); tightened && *tightened)
        log::warn("配置目录对其他用户开放，已改为仅所有者可访问: {}", own);
    }
    read_app_config_dir_override();
    return {};
  }

  /// The shared outbound client from the stored proxy URL; one that cannot be used is cleared.
  void start_outbound_client() {
    const std::optional<std::string> stored =
        get_setting(*database_, "global_proxy_url").value_or(std::nullopt);
    net::start_global_http_client(stored, [this] { return save_global_proxy_url(*database_, std::nullopt); });
  }

  void open_database() {
    database_ = open_database_at_start(shell_, config_dir_, [this] { return store_hooks(); });
    states_.manage(*database_);
  }

  StoreHooks store_hooks() {
    StoreHooks store_hooks;
    usage_events::init(events_);
    store_hooks.usage_log_recorded = &usage_events::emit_usage_log_recorded;
    store_hooks.backfill_usage_costs = [](sql::Connection& connection) -> Result<> {
      TRY(backfill_usage_costs(connection));
      return {};
    };
    store_hooks.apply_model_pricing_file = [](Database& database) -> Result<> {
      TRY(refresh_model_pricing(database));
      return {};
    };
    store_hooks.backup_retain_count = [] { return settings_store().get_backup_retain_count(); };
    store_hooks.synced_table_changed = [this](std::string_view table) {
      if (SyncService* sync = sync_service_ptr_.load(std::memory_order_acquire)) sync->notify_change(table);
    };
    return store_hooks;
  }

  void apply_stored_log_level() {
    const auto config = load_log_config(*database_);
    if (!config) {
      log::set_max_level(log::Level::Info);
      log::warn("读取日志配置失败，已回退到 info: {}", config.error());
      return;
    }
    apply_log_config(*config);
    log::info("已加载日志配置: enabled={}, level={}", config->enabled, config->level);
  }

  void build_app_state() {
    codex_live_auth_ = std::make_unique<CodexLiveAuth>(*codex_state_.manager);
    app_state_ = make_app_state(*database_, codex_live_auth_.get());
    app_state_->takeover.set_events(&events_);
    app_state_->providers.set_events(&events_);
    set_live_file_notices(&events_);
    proxy_host_ = std::make_unique<ProxyServerHost>(
        handle_, *app_state_, make_proxy_accounts(copilot_state_, codex_state_, xai_state_));
    app_state_->proxy.set_server_factory(proxy_host_->factory());
    states_.manage(*app_state_);
    // Skill repositories named by a link join the list that skills are found in.
    app_state_->import_skill_repo = [this](const SkillRepoLink& link) -> Result<std::string> {
      const SkillRepo repo{link.owner, link.name, link.branch, link.enabled};
      if (skills_) {
        TRY(skills_->add_repo(repo));
      } else {
        TRY(save_skill_repo(*database_, repo));
      }
      return link.owner + "/" + link.name;
    };
    // A link that started the program is held until the page listens.
    deeplinks_.deliver_arguments(shell_.launch_arguments(), "launch args");
    // The account commands take the same per-app locks as takeover and switches.
    states_.manage(app_state_->switch_locks);
  }

  /// An import, restore or snapshot download that a kill cut short: the data is the old or the new, whole.
  void settle_interrupted_replace() { (void)quilvane::settle_interrupted_replace(*database_); }

  /// The sync service; the skills store's lock and the prompt files are plugged in by their services.
  void build_sync_service() {
    SyncHooks hooks = sync_hooks_for(*app_state_, *database_, skills_);
    sync_service_ = std::make_unique<SyncService>(*database_, std::move(hooks), &events_);
    sync_service_ptr_.store(sync_service_.get(), std::memory_order_release);
    states_.manage(*sync_service_);
    start_auto_sync_workers(*sync_service_);
  }

  // A missing or unreadable store never stops the start: it gives an empty manager.
  void load_copilot_accounts() {
    copilot_state_.manager = accounts::CopilotAuthManager::load(config_dir_);
    states_.manage(copilot_state_);
  }

  void load_codex_accounts() {
    codex_state_.manager = accounts::CodexOAuthManager::load(config_dir_);
    codex_state_.manager->settle_cut_refreshes();
    states_.manage(codex_state_);
  }

  void load_xai_accounts() {
    xai_state_.manager = accounts::XaiOAuthManager::load(config_dir_);
    states_.manage(xai_state_);
  }

  /// On a worker; the set-up does not wait for them.
  void start_codex_migrations() {
    // Beside the first commands: a Codex switch must not interleave with the rewrite of Codex providers.
    // The lock is taken here, before the first command is served, and let go by the worker when it is done.
    auto held = std::make_shared<AppSwitchLocks::Guard>(app_state_->switch_locks.acquire_blocking("codex"));
    post_blocking([&state = *app_state_, held] {
      run_codex_startup_migrations(state.db);
      held->reset();
    });
  }

  /// A switch that a kill cut short is settled before any command can read the current provider: a plain
  /// switch is finished, a hot switch under takeover undone; then a change of the MCP list or of a prompt
  /// file is finished.
  void settle_interrupted_switches() {
    // No command asks at the start: the log is all there is of what is left undone.
    LeftUndone unheard;
    WritePlan::laid_over().run([&](Files& files) {
      app_state_->providers.finish_interrupted_switches(files, unheard);
      app_state_->providers.follow_additive_files(files);
      app_state_->takeover.undo_interrupted_hot_switches(files, unheard);
      app_state_->mcp.finish_interrupted_change(files);
      finish_interrupted_prompt_change(files, *database_);
    });
  }

  /// The skill service, the built-in repositories and the migration of an older schema's skills; the provider
  /// service then re-projects skills with the live files.
  void start_skills(Files& files) {
    skills_ = std::make_unique<SkillService>(*database_);
    skill_bridge_ = std::make_unique<SkillSyncBridge>(*skills_);
    app_state_->providers.set_skills(skill_bridge_.get());
    states_.manage(*skills_);
    run_skill_startup_steps(files, *skills_, *database_);
  }

  /// Flagged apps are taken over again, and then the database maintenance runs once and every day after.
  static Task<> run_startup_recovery_task(AppState& state) {
    co_await run_blocking([&state] { run_startup_recovery(state); });
    spawn(run_session_usage_timer(state.db));
    co_await run_maintenance_timer(state.db);
  }

  /// The usage badges' figures, fetched in the background when the user turns to the tray.
  void refresh_usage_for_tray() {
    if (!tray_ || !app_state_) return;
    refresh_tray_usage(handle_, *app_state_, [this](AppType app) {
      // A tray action of its own, under no plan.
      Files no_plan;
      return settings_store().get_effective_current_provider(no_plan, *provider_directory_, app);
    });
  }

  void build_tray() {
    provider_directory_ = std::make_unique<DatabaseProviderDirectory>(*database_);
    AppState& state = *app_state_;
    TrayMenuSources sources{
        .database = *database_,
        .current_provider =
            [this](AppType app) {
              // The tray reads as it builds its menu, under no plan.
              Files no_plan;
              return settings_store().get_effective_current_provider(no_plan, *provider_directory_, app);
            },
        .proxy_running = [&state] { return state.proxy.is_running(); },
        .taken_over =
            [&state](AppType app) {
              // The kept copy of its files says so; without one (or when it cannot be read), its files do.
              if (auto backup = get_live_backup(state.db, app); backup && *backup) return true;
              // The tray reads as it builds its menu, under no plan.
              Files no_plan;
              return live_config_has_proxy_placeholder(no_plan, app);
            },
        .serves_official =
            [&state](AppType app, const Provider& provider) {
              const TakeoverFacet* takeover = state.tools.profile(app).takeover;
              return takeover && takeover->serves_official(provider);
            },
        .usage_badge = [&state](AppType app,
                                const Provider& provider) { return tray_title_badge(state, app, provider); },
    };
    // Each click's work runs on a worker; the menu handler returns at once.
    TrayActions actions{
        .switch_provider =
            [this, &state](AppType app, std::string provider_id) {
              post_blocking([this, &state, app, id = std::move(provider_id)] {
                tray_switch_provider(handle_, state, app, id, tray_label(app));
              });
            },
        .auto_mode =
            [this, &state](AppType app) {
              post_blocking([this, &state, app] { tray_auto_mode(handle_, state, app, tray_label(app)); });
            },
        .apply_profile =
            [this, &state](std::string scope, std::string profile_id) {
              post_blocking([this, &state, scope = std::move(scope), id = std::move(profile_id)] {
                // As a command that writes the tools' files: each write is laid over the file as it is then.
                auto applied = WritePlan::laid_over().run([&](Files& files) {
                  return apply_profile_and_notify(handle_, state, files, skills_.get(), id, scope,
                                                  ProfileApplyFrom::Tray);
                });
                if (!applied) {
                  log::error("应用项目 {} 失败: {}", id, applied.error());
                  if (handle_.refresh_tray_menu) handle_.refresh_tray_menu();
                  return;
                }
                for (const Warning& warning : *applied)
                  log::warn("[Profile] 应用项目 {} 警告: {}: {}", id, told_kind(warning.kind).name,
                            warning.detail);
              });
            },
        .clear_profile =
            [this, &state](std::string scope) {
              if (auto cleared = set_current_profile_id(state.db, scope, std::nullopt); !cleared) {
                log::error("清除当前项目失败: {}", cleared.error());
              }
              handle_.emit(kProfileApplied, {std::nullopt, scope});
              tray_->refresh();
            },
        .quit = [this] { exit_requested(0); },
        .home_page = QUILVANE_HOME_PAGE};
    tray_ = std::make_unique<Tray>(handle_, std::move(sources), std::move(actions));
    handle_.refresh_tray_menu = [this] { tray_->refresh(); };
    handle_.rebuild_tray_menu = [this] { return tray_->rebuild(); };
    tray_->refresh();
  }

  void decide_window_visibility() {
    if (settings_store().get_app_settings().silent_startup) {
      shell_.hide_main_window();
      shell_.set_skip_taskbar(true);
      log::info("静默启动模式：主窗口已隐藏");
    } else {
      log::info("正常启动模式：等待主页面加载完成后显示主窗口");
    }
  }

  void close_requested(std::string_view label) {
    if (label != kMainWindowLabel) return;
    const auto init_error = read_init_error();
    if (init_error && init_error->kind == "db_version_too_new") {
      exit_requested(0);
      return;
    }
    if (settings_store().get_app_settings().minimize_to_tray_on_close && shell_.has_tray()) {
      shell_.hide_main_window();
      shell_.set_skip_taskbar(true);
      return;
    }
    exit_requested(0);
  }

  void exit_requested(std::optional<int> code) {
    if (!code) {
      log::info("运行时触发退出请求（无存活窗口），阻止退出以保持托盘后台运行");
      return;
    }
    if (*code == kRestartExitCode) {
      log::info("Restart requested (code={}); the shell starts the program again", *code);
      shell_.exit(*code);
      return;
    }
    // One exit sequence at a time: a second request while one runs would end the process in the middle of it.
    if (exiting_.exchange(true)) return;
    log::info("收到用户主动退出请求 (code={})，开始清理...", *code);
    // Off the main thread, which the commands still running may need.
    std::thread([this] { run_exit_sequence(); }).detach();
  }

  void run_exit_sequence() {
    // Commands already called get their answer before the program ends.
    if (!command_table().wait_until_idle(std::chrono::seconds(10))) {
      log::warn("Commands were still running at exit; their answers are lost");
    }
    shell_.save_window_state();
    log::info("已在退出前保存窗口状态");
    // The tools must not stay pointed at a proxy that is about to go; the flags stay for the next start.
    if (app_state_) {
      // As a command that writes the tools' files: a file that could not be read is not written over.
      LeftUndone unheard;
      WritePlan::laid_over().run(
          [&](Files& files) { app_state_->takeover.cleanup_before_exit(files, unheard); });
    }
    shell_.remove_tray_icon();
    log::info("已显式从系统托盘移除图标");
    log::info("清理完成，退出应用");
    // The desktop's tray host gets a moment to drop the icon before the process is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    shell_.exit(0);
  }

  void page_loaded(std::string_view label, std::string_view url) {
    if (label != kMainWindowLabel || url.starts_with("about:")) return;
    if (page_shown_.exchange(true)) return;
    if (settings_store().get_app_settings().silent_startup) return;
    shell_.show_main_window();
    log::info("主页面加载完成，主窗口已显示");
  }

  /// A second launch: out of lightweight mode, and the window to the front.
  void leave_lightweight_mode() {
    if (!lightweight_mode_flag()) return;
    if (auto left = stop_lightweight_mode(shell_, handle_.refresh_tray_menu); !left) {
      log::error("退出轻量模式重建窗口失败: {}", left.error());
    }
  }

  void bring_to_front() {
    leave_lightweight_mode();
    if (!shell_.main_window_exists()) {
      if (auto made = shell_.create_main_window(); !made) log::error("创建主窗口失败: {}", made.error());
    }
    shell_.show_main_window();
  }

  static std::string_view tray_label(AppType app) { return message_name(app); }

  Shell& shell_;
  ShellEvents events_;
  DeepLinkInbox deeplinks_{events_};
  ManagedStates states_;
  AppHandle handle_;
  net::UpdaterConfig updater_;
  Path config_dir_;
  /// What the database's change hook reaches, on whichever thread writes; it outlives the database.
  std::atomic<SyncService*> sync_service_ptr_{nullptr};
  std::unique_ptr<Database> database_;
  // The accounts outlive the live Codex login that reads them and the proxy servers that send their tokens.
  accounts::CopilotAuthState copilot_state_;
  accounts::CodexOAuthState codex_state_;
  accounts::XaiOAuthState xai_state_;
  std::unique_ptr<CodexLiveAuth> codex_live_auth_;
  // The servers the state starts use what the host shares, so the state goes first.
  std::unique_ptr<ProxyServerHost> proxy_host_;
  // The provider service in the state calls into the skill service, which therefore outlives it.
  std::unique_ptr<SkillService> skills_;
  std::unique_ptr<SkillSyncBridge> skill_bridge_;
  std::unique_ptr<AppState> app_state_;
  std::unique_ptr<SyncService> sync_service_;
  std::unique_ptr<DatabaseProviderDirectory> provider_directory_;
  std::unique_ptr<Tray> tray_;
  std::atomic<bool> exiting_ = false;
  std::atomic<bool> page_shown_ = false;
};

}  // namespace

UpdateSource build_update_source() {
  UpdateSource source;
  std::string_view endpoints = kUpdateEndpoints;
  while (!endpoints.empty()) {
    const auto end = endpoints.find('\n');
    const std::string_view line = endpoints.substr(0, end);
    if (!line.empty()) source.endpoints.emplace_back(line);
    endpoints = end == std::string_view::npos ? std::string_view() : endpoints.substr(end + 1);
  }
  source.public_key = std::string(kUpdatePublicKey);
  return source;
}

void run_application(Shell& shell, UpdateSource updates) {
  install_crash_hook(+[] { return get_default_app_config_dir() / "crash.log"; });
  Application application(shell, std::move(updates));
  const int code = application.run();
  // Workers may still be inside a command that the user's Quit cut short; the process ends here rather than
  // tearing down what they use under their feet.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace quilvane
