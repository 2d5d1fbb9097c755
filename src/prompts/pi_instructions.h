// Pi's instruction files `SYSTEM.md` and `APPEND_SYSTEM.md`, and its prompt templates (`prompts/<slug>.md`),
// as the window edits them: every change names the revision it was based on and is refused when the file
// changed on disk since.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "platform/write_plan.h"

namespace quilvane {

enum class PiPromptFileKind { SystemOverride, SystemAppend };
constexpr auto enum_names(PiPromptFileKind) {
  return std::to_array<EnumName<PiPromptFileKind>>({{PiPromptFileKind::SystemOverride, "system_override"},
                                                    {PiPromptFileKind::SystemAppend, "system_append"}});
}

struct PiPromptFile {
  bool exists = false;
  std::string revision;
  std::string content;

  static constexpr auto fields =
      record("PiPromptFile", required("exists", &PiPromptFile::exists),
             required("revision", &PiPromptFile::revision), required("content", &PiPromptFile::content));
};

Result<PiPromptFile> get_pi_prompt_file(PiPromptFileKind kind);
/// Refuses blank text; answers the file as read back.
Result<PiPromptFile> replace_pi_prompt_file(Files& files, PiPromptFileKind kind,
                                            std::string_view expected_revision, std::string_view content);
/// True when a file was removed.
Result<bool> delete_pi_prompt_file(PiPromptFileKind kind, std::string_view expected_revision);

struct PiPromptTemplate {
  std::string slug;
  std::string content;
  std::string revision;

  static constexpr auto fields = record("PiPromptTemplate", required("slug", &PiPromptTemplate::slug),
                                        required("content", &PiPromptTemplate::content),
                                        required("revision", &PiPromptTemplate::revision));
};

/// One slash-command token that is also a portable file name.
bool is_valid_pi_template_slug(std::string_view slug);
/// By slug.
Result<std::vector<PiPromptTemplate>> list_pi_prompt_templates();
/// Edits in place, or renames from `original_slug` when it differs.
Result<PiPromptTemplate> upsert_pi_prompt_template(Files& files, std::string_view slug,
                                                   std::optional<std::string> original_slug,
                                                   std::string_view expected_revision,
                                                   std::string_view content);
Result<bool> delete_pi_prompt_template(std::string_view slug, std::string_view expected_revision);

}  // namespace quilvane
