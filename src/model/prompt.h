// One system-prompt entry of one app.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/record.h"

namespace quilvane {

struct Prompt {
  std::string id;
  std::string name;
  /// The Markdown written to the app's prompt file.
  std::string content;
  std::optional<std::string> description;
  bool enabled = false;
  /// Seconds or milliseconds, depending on who made the entry; stored as they come.
  std::optional<std::int64_t> created_at;
  std::optional<std::int64_t> updated_at;

  bool operator==(const Prompt&) const = default;

  static constexpr auto fields =
      record("Prompt", required("id", &Prompt::id), required("name", &Prompt::name),
             required("content", &Prompt::content), optional("description", &Prompt::description).omit_none(),
             defaulted("enabled", &Prompt::enabled), optional("createdAt", &Prompt::created_at).omit_none(),
             optional("updatedAt", &Prompt::updated_at).omit_none());
};

}  // namespace quilvane
