// Two machines' data side by side for the tables of outside input: the one the data is made on (`maker`) and
// this machine's (`user`), each with its sync service, and the SQL the cells read and write them with.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async.h"
#include "base/left_undone.h"
#include "base/record.h"
#include "net/servers.h"
#include "platform/files.h"
#include "settings/app_directory.h"
#include "store/database.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "sync/remote_target.h"
#include "sync/s3.h"
#include "sync/snapshot.h"
#include "sync/sql_export.h"
#include "sync/sql_import.h"
#include "sync/sync_service.h"
#include "sync/webdav.h"

namespace quilvane::test {

/// The WebDAV server (Apache with mod_dav) and the S3 server (s3rver behind a front that checks each
/// request's signature as Amazon does) that the end-to-end tests run, on loopback while the object lives.
struct LoopbackRemotes {
  explicit LoopbackRemotes(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const std::filesystem::path ready = folder / "settings.json";
    servers = std::make_unique<ChildProcess>(
        std::vector<std::string>{"node", QUILVANE_E2E_SUPPORT_DIR "/serve-remotes.mjs", ready.string()});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(ready)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the remotes did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const Json settings = must(parse_json(must(read_text_file(ready))));
    webdav = must(from_json<WebDavSyncSettings>(JsonView(settings)["webdav"].copy()));
    s3 = must(from_json<S3SyncSettings>(JsonView(settings)["s3"].copy()));
  }

  std::unique_ptr<ChildProcess> servers;
  WebDavSyncSettings webdav;
  S3SyncSettings s3;
};

class TwoMachines : public testing::Test {
 protected:
  TwoMachines() {
    std::filesystem::create_directories(home / "maker-skills");
    std::filesystem::create_directories(home / "skills");
    maker = must(Database::open(home / "maker"));
    user = must(Database::open(get_app_config_dir()));
    SyncHooks hooks;
    hooks.skills_dir = [this]() -> Result<Path> { return home / "maker-skills"; };
    maker_sync = std::make_unique<SyncService>(*maker, std::move(hooks));
    SyncHooks own;
    own.skills_dir = [this]() -> Result<Path> { return home / "skills"; };
    user_sync = std::make_unique<SyncService>(*user, std::move(own));
  }

  /// Carries the maker's data here: by the download that WebDAV and S3 both hand their snapshot to, or by an
  /// SQL import.
  void carry(bool download) {
    if (download) {
      const SyncSnapshot snapshot = must(build_sync_snapshot(*maker_sync));
      must(apply_sync_snapshot(*user_sync, snapshot.db_sql, snapshot.skills_zip, undone_));
    } else {
      must(import_sql_text(*user, must(export_sql_snapshot(*maker)), undone_));
    }
  }

  /// The roads the data comes by from outside, each whole: an SQL import, and the maker's upload to a real
  /// WebDAV or S3 server on loopback that this machine then downloads, by the program's own clients.
  enum class Carrier { SqlImport, WebDav, S3 };
  static constexpr Carrier kCarriers[] = {Carrier::SqlImport, Carrier::WebDav, Carrier::S3};
  static constexpr std::string_view carrier_name(Carrier carrier) {
    switch (carrier) {
      case Carrier::SqlImport: return "SQL import";
      case Carrier::WebDav: return "WebDAV download";
      case Carrier::S3: return "S3 download";
    }
    return {};
  }
  void carry(Carrier carrier) {
    if (carrier == Carrier::SqlImport) return carry(false);
    if (!remotes_) remotes_ = std::make_unique<LoopbackRemotes>(home / "remotes");
    if (carrier == Carrier::WebDav) {
      must(save_sync_settings(kWebDavRemote, remotes_->webdav, true));
      must(block_on(sync_upload(kWebDavRemote, *maker_sync, undone_)));
      must(block_on(sync_download(kWebDavRemote, *user_sync, undone_)));
    } else {
      must(save_sync_settings(kS3Remote, remotes_->s3, true));
      must(block_on(sync_upload(kS3Remote, *maker_sync, undone_)));
      must(block_on(sync_download(kS3Remote, *user_sync, undone_)));
    }
  }

  template <typename... Args>
  void exec(Database& database, std::string_view sql, const Args&... args) {
    auto lock = database.lock();
    must(lock->execute(sql, args...));
  }
  template <typename... Args>
  std::string text(Database& database, std::string_view sql, const Args&... args) {
    auto lock = database.lock();
    return must(lock->query_text(sql, args...)).value_or(std::nullopt).value_or("");
  }

  TempHome home;
  std::unique_ptr<Database> maker;
  std::unique_ptr<Database> user;
  std::unique_ptr<SyncService> maker_sync;
  std::unique_ptr<SyncService> user_sync;

 private:
  /// What the carrying goes on without; the tables look at what it left instead.
  LeftUndone undone_;
  std::unique_ptr<LoopbackRemotes> remotes_;
};

}  // namespace quilvane::test
