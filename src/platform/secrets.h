// Secrets the user entrusts to Quilvane (sync passwords and keys), kept out of its own files.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quilvane {

/// Named entries, each holding one secret. Every failure says which entry and why; a read that fails means
/// the entry is unknown, never that it is absent.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  /// Nothing when there is no such entry.
  virtual Result<std::optional<std::string>> read(std::string_view entry) = 0;
  virtual Result<> store(std::string_view entry, std::string_view secret) = 0;
  /// Succeeds when there is no such entry.
  virtual Result<> remove(std::string_view entry) = 0;
};

/// The desktop's Secret Service, reached over the D-Bus session bus. Its entries carry the home folder, so
/// that a test home never meets the real user's.
std::unique_ptr<SecretStore> make_system_secret_store();

/// A file for the owner only, as a test home keeps its secrets.
std::unique_ptr<SecretStore> make_file_secret_store(Path file);

/// The file inside the test home while `QUILVANE_TEST_HOME` is set, else the Secret Service. Decided anew at
/// every call.
SecretStore& secret_store();

}  // namespace quilvane
