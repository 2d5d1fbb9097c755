/*
 * Keeps named secrets either in the system keyring through libsecret or in a JSON file. Callers of
 * `secret_store` reach a chooser that picks per call: the file below the test home when one is
 * set, the keyring otherwise. The keyring store resolves libsecret's functions on its first
 * operation and turns a failure to load, like a failed call, into an error naming the action and
 * the entry. The file store reads the whole map for each operation and rewrites it on a change,
 * under its own lock.
 */
#include "platform/secrets.h"

#include <mutex>

#include <libsecret/secret.h>

#include "base/record.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "platform/shared_library.h"

namespace quilvane {
namespace {

// The schema name and both attributes take part in finding an item, so changing any of them leaves
// secrets already stored unfound. "home" keeps apart the entries of different home folders.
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

/// libsecret's functions, and GLib's that free what they hand back. The library is opened by the first use
/// of the keyring, not at the program's start: a run that never reaches the keyring never loads it, nor GLib
/// and the rest it pulls in.
struct Keyring {
  // The types come from the headers through decltype, which does not evaluate its operand, so
  // naming the functions here does not link the program to libsecret.
  decltype(&secret_password_lookup_sync) lookup;
  decltype(&secret_password_store_sync) store;
  decltype(&secret_password_clear_sync) clear;
  decltype(&secret_password_free) free_password;
  decltype(&g_clear_error) clear_error;
};

/// Opens libsecret once; the loader's reason where it cannot.
const Result<Keyring>& keyring() {
  // Initialised once even when several threads come first together. A failure is kept as well:
  // later calls get the same error with no new attempt.
  static const Result<Keyring> loaded = []() -> Result<Keyring> {
    const SharedLibrary library = TRY(SharedLibrary::open("libsecret-1.so.0"));
    Keyring keyring;
    TRY(library.find(keyring.lookup, "secret_password_lookup_sync"));
    TRY(library.find(keyring.store, "secret_password_store_sync"));
    TRY(library.find(keyring.clear, "secret_password_clear_sync"));
    TRY(library.find(keyring.free_password, "secret_password_free"));
    TRY(library.find(keyring.clear_error, "g_clear_error"));
    return keyring;
  }();
  return loaded;
}

/// Takes the error over, so that every path frees it.
std::string take_message(const Keyring& keyring, GError* error) {
  // Copied before the error is freed, since the message belongs to it. A call that failed without
  // setting an error gives "unknown error".
  std::string message = error && error->message ? error->message : "unknown error";
  keyring.clear_error(&error);
  return message;
}

AppError service_error(std::string_view action, std::string_view entry, std::string_view reason) {
  return AppError::io_context(
      fmt::format("{} secret `{}` in the system keyring (Secret Service over D-Bus): {}", action, entry,
                  reason),
      std::make_error_code(std::errc::io_error));
}

AppError service_error(const Keyring& keyring, std::string_view action, std::string_view entry,
                       GError* error) {
  return service_error(action, entry, take_message(keyring, error));
}

/// The keyring's functions, or the error of `action` on `entry` where libsecret cannot be loaded.
Result<const Keyring*> keyring_for(std::string_view action, std::string_view entry) {
  const Result<Keyring>& loaded = keyring();
  if (!loaded) return fail(service_error(action, entry, loaded.error().detail()));
  // Points into the static result of `keyring`, so it stays valid while the program runs.
  return &*loaded;
}

class SystemSecretStore final : public SecretStore {
 public:
  Result<std::optional<std::string>> read(std::string_view entry) override {
    const Keyring& keyring = *TRY(keyring_for("Cannot read", entry));
    // libsecret needs null-terminated text, which a string_view does not promise; the copies must
    // outlive the call. The attribute pairs end with a null pointer.
    const std::string name(entry), home = home_text();
    GError* error = nullptr;
    gchar* secret =
        keyring.lookup(&kSchema, nullptr, &error, "entry", name.c_str(), "home", home.c_str(), nullptr);
    if (error) return fail(service_error(keyring, "Cannot read", entry, error));
    // No secret and no error means that the keyring has no such entry, which is not a failure.
    if (!secret) return std::nullopt;
    std::string value = secret;
    keyring.free_password(secret);
    return value;
  }

  Result<> store(std::string_view entry, std::string_view secret) override {
    const Keyring& keyring = *TRY(keyring_for("Cannot store", entry));
    const std::string name(entry), home = home_text(), value(secret);
    const std::string label = fmt::format("Quilvane: {}", entry);
    GError* error = nullptr;
    // An item with the same schema and attributes is replaced, so storing an entry again updates
    // it. The label is only for display and plays no part in the lookup.
    const gboolean stored =
        keyring.store(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                      "entry", name.c_str(), "home", home.c_str(), nullptr);
    if (!stored || error) return fail(service_error(keyring, "Cannot store", entry, error));
    return {};
  }

  Result<> remove(std::string_view entry) override {
    const Keyring& keyring = *TRY(keyring_for("Cannot remove", entry));
    const std::string name(entry), home = home_text();
    GError* error = nullptr;
    // The result, whether anything was removed, is passed over: removing an absent entry succeeds,
    // as it does in `FileSecretStore`.
    keyring.clear(&kSchema, nullptr, &error, "entry", name.c_str(), "home", home.c_str(), nullptr);
    if (error) return fail(service_error(keyring, "Cannot remove", entry, error));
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
    // Held from the load to the save; otherwise two threads could start from the same map and the
    // later save would drop the other's entry.
    const std::lock_guard lock(mutex_);
    SecretMap secrets = TRY(load());
    secrets[std::string(entry)] = secret;
    return save(secrets);
  }

  Result<> remove(std::string_view entry) override {
    const std::lock_guard lock(mutex_);
    SecretMap secrets = TRY(load());
    // An absent entry leaves the file as it is, and does not create one that is missing.
    if (secrets.erase(std::string(entry)) == 0) return {};
    return save(secrets);
  }

 private:
  Result<SecretMap> load() const {
    const std::optional<std::string> text = TRY(read_text_file_if_exists(file_));
    // A missing file counts as an empty map, but one that does not parse is an error, so `store`
    // and `remove` fail before they would overwrite it.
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
  // Returns shared ownership, so that a call under way keeps its store even when another thread
  // changes the home and `file_` is replaced. The lock covers only the choice, not the call that
  // follows.
  std::shared_ptr<SecretStore> chosen() {
    const std::optional<Path> home = test_home_dir();
    if (!home) return system_;
    const std::lock_guard lock(mutex_);
    const Path file = *home / ".quilvane" / "secrets.json";
    // The same path keeps the same object, and with it the one mutex that orders changes to that
    // file.
    if (!file_ || file != file_path_) {
      file_path_ = file;
      file_ = std::make_shared<FileSecretStore>(file);
    }
    return file_;
  }

  // Set once and never replaced, which is why `chosen` may return it without the lock.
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
  // Never deleted, so that code running during the program's exit can still use it.
  static ChosenSecretStore* const store = new ChosenSecretStore();
  return *store;
}

}  // namespace quilvane
