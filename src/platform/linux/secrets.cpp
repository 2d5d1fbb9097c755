#include "platform/secrets.h"

#include <mutex>

#include <libsecret/secret.h>

#include "base/record.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/own_files.h"

namespace quilvane {
namespace {

const SecretSchema kSchema = {
    "com.quilvane.desktop.Secret",
    SECRET_SCHEMA_NONE,
    {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"home", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

/// Takes the error over, so that every path frees it.
std::string take_message(GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

AppError service_error(std::string_view action, std::string_view entry, GError* error) {
  return AppError::io_context(
      fmt::format("{} secret `{}` in the system keyring (Secret Service over D-Bus): {}", action, entry,
                  take_message(error)),
      std::make_error_code(std::errc::io_error));
}

class SystemSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view entry) override {
    const std::string name(entry), home = home_text();
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&kSchema, nullptr, &error, "entry", name.c_str(), "home",
                                                home.c_str(), nullptr);
    if (error) return fail(service_error("Cannot read", entry, error));
    if (!secret) return std::nullopt;
    std::string value = secret;
    secret_password_free(secret);
    return value;
  }

  Result<> store(std::string_view entry, std::string_view secret) override {
    const std::string name(entry), home = home_text(), value(secret);
    const std::string label = fmt::format("Quilvane: {}", entry);
    GError* error = nullptr;
    const gboolean stored =
        secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                                   &error, "entry", name.c_str(), "home", home.c_str(), nullptr);
    if (!stored || error) return fail(service_error("Cannot store", entry, error));
    return {};
  }

  Result<> remove(std::string_view entry) override {
    const std::string name(entry), home = home_text();
    GError* error = nullptr;
    secret_password_clear_sync(&kSchema, nullptr, &error, "entry", name.c_str(), "home", home.c_str(),
                               nullptr);
    if (error) return fail(service_error("Cannot remove", entry, error));
    return {};
  }

 private:
  static std::string home_text() { return path_text(get_home_dir()); }
};

using SecretMap = std::map<std::string, std::string>;

class FileSecretStore final : public SecretStore {
 public:
  explicit FileSecretStore(Path file) : file_(std::move(file)) {}

  Result<std::optional<std::string>> read(std::string_view entry) override {
    const std::lock_guard lock(mutex_);
    const SecretMap secrets = TRY(load());
    const auto found = secrets.find(std::string(entry));
    if (found == secrets.end()) return std::nullopt;
    return found->second;
  }

  Result<> store(std::string_view entry, std::string_view secret) override {
    const std::lock_guard lock(mutex_);
    SecretMap secrets = TRY(load());
    secrets[std::string(entry)] = secret;
    return save(secrets);
  }

  Result<> remove(std::string_view entry) override {
    const std::lock_guard lock(mutex_);
    SecretMap secrets = TRY(load());
    if (secrets.erase(std::string(entry)) == 0) return {};
    return save(secrets);
  }

 private:
  Result<SecretMap> load() const {
    const std::optional<std::string> text = TRY(read_text_file_if_exists(file_));
    if (!text) return SecretMap();
    return map_error(from_json_text<SecretMap>(*text),
                     [&](const std::string& error) { return AppError::json(file_, error); });
  }

  Result<> save(const SecretMap& secrets) const {
    return own_files::write_file_atomically(file_, write_json_pretty(to_json(secrets)),
                                            FileAccess::OwnerOnly);
  }

  Path file_;
  std::mutex mutex_;
};

/// Chooses the store for each call, since a test may set or change its home at any time.
class ChosenSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view entry) override { return chosen()->read(entry); }
  Result<> store(std::string_view entry, std::string_view secret) override {
    return chosen()->store(entry, secret);
  }
  Result<> remove(std::string_view entry) override { return chosen()->remove(entry); }

 private:
  std::shared_ptr<SecretStore> chosen() {
    const std::optional<Path> home = test_home_dir();
    if (!home) return system_;
    const std::lock_guard lock(mutex_);
    const Path file = *home / ".quilvane" / "secrets.json";
    if (!file_ || file != file_path_) {
      file_path_ = file;
      file_ = std::make_shared<FileSecretStore>(file);
    }
    return file_;
  }

  std::shared_ptr<SecretStore> system_ = std::make_shared<SystemSecretStore>();
  std::mutex mutex_;
  Path file_path_;
  std::shared_ptr<SecretStore> file_;
};

}  // namespace

std::unique_ptr<SecretStore> make_system_secret_store() { return std::make_unique<SystemSecretStore>(); }

std::unique_ptr<SecretStore> make_file_secret_store(Path file) {
  return std::make_unique<FileSecretStore>(std::move(file));
}

SecretStore& secret_store() {
  static ChosenSecretStore* const store = new ChosenSecretStore();
  return *store;
}

}  // namespace quilvane
