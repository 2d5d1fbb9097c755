#include "prompts/pi_instructions.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "platform/files.h"
#include "settings/tool_paths.h"
#include "tools/pi/pi_prompt_files.h"

namespace quilvane {
namespace {

constexpr std::string_view kFileLabel = "Pi prompt file";
constexpr std::string_view kTemplateLabel = "Pi prompt template";

Path instruction_path(const Path& agent_dir, PiPromptFileKind kind) {
  return agent_dir / (kind == PiPromptFileKind::SystemOverride ? "SYSTEM.md" : "APPEND_SYSTEM.md");
}

Result<PiPromptFile> read_pi_prompt_file(const Path& agent_dir, PiPromptFileKind kind) {
  RevisionedText read = TRY(read_revisioned_text(instruction_path(agent_dir, kind), kFileLabel));
  return PiPromptFile{read.content.has_value(), std::move(read.revision),
                      std::move(read.content).value_or("")};
}

Path templates_dir(const Path& agent_dir) { return agent_dir / "prompts"; }
Path template_path(const Path& agent_dir, std::string_view slug) {
  return templates_dir(agent_dir) / (std::string(slug) + ".md");
}

AppError invalid_slug() {
  return AppError::invalid_input("Pi prompt-template name must be one portable slash-command token");
}

bool is_reserved_device_name(std::string_view slug) {
  const std::string stem = ascii_lower(slug.substr(0, slug.find('.')));
  if (is_one_of(stem, {"con", "prn", "aux", "nul"})) return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' &&
         stem[3] <= '9';
}

bool is_refused_char(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || is_white_space(c)) return true;
  return std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos;
}

}  // namespace

Result<PiPromptFile> get_pi_prompt_file(PiPromptFileKind kind) {
  const auto held = lock_pi_prompt_files();
  return read_pi_prompt_file(TRY(get_pi_agent_dir()), kind);
}

Result<PiPromptFile> replace_pi_prompt_file(Files& files, PiPromptFileKind kind,
                                            std::string_view expected_revision, std::string_view content) {
  if (trim(content).empty()) {
    return fail(AppError::invalid_input("Pi instruction cannot be blank; remove the file to deactivate it"));
  }
  if (content.size() > kPiPromptFileLimit)
    return fail(AppError::invalid_input("Pi instruction exceeds the 1 MiB limit"));
  const auto held = lock_pi_prompt_files();
  const Path agent_dir = TRY(get_pi_agent_dir());
  const Path path = instruction_path(agent_dir, kind);
  TRY(ensure_file_unchanged(path, expected_revision, kFileLabel));
  TRY(files.write_file_atomically(path, content));
  return read_pi_prompt_file(agent_dir, kind);
}

Result<bool> delete_pi_prompt_file(PiPromptFileKind kind, std::string_view expected_revision) {
  const auto held = lock_pi_prompt_files();
  return remove_revisioned_file(instruction_path(TRY(get_pi_agent_dir()), kind), expected_revision,
                                kFileLabel);
}

bool is_valid_pi_template_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 128 || slug.front() == '.' || slug.back() == '.') return false;
  if (!is_valid_utf8(slug) || is_reserved_device_name(slug)) return false;
  for (std::string_view rest = slug; !rest.empty();) {
    const Utf8Char next = decode_utf8(rest);
    if (is_refused_char(next.code_point)) return false;
    rest.remove_prefix(next.size);
  }
  return true;
}

Result<std::vector<PiPromptTemplate>> list_pi_prompt_templates() {
  const auto held = lock_pi_prompt_files();
  const Path folder = templates_dir(TRY(get_pi_agent_dir()));
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error == std::errc::no_such_file_or_directory) return std::vector<PiPromptTemplate>();
  if (error) return fail(AppError::io(folder, error));
  std::vector<PiPromptTemplate> templates;
  for (const std::filesystem::directory_iterator end; entries != end; entries.increment(error)) {
    if (error) return fail(AppError::io(folder, error));
    const Path& path = entries->path();
    const std::string stem = path.stem().string();
    if (path.extension() != ".md" || !is_valid_utf8(stem) || !is_valid_pi_template_slug(stem)) continue;
    RevisionedText read = TRY(read_revisioned_text(path, kTemplateLabel));
    if (!read.content)
      return fail(AppError::io(path, std::make_error_code(std::errc::no_such_file_or_directory)));
    templates.push_back({stem, std::move(*read.content), std::move(read.revision)});
  }
  if (error) return fail(AppError::io(folder, error));
  // Slugs are file names, so no two are equal.
  std::ranges::sort(templates, {}, &PiPromptTemplate::slug);
  return templates;
}

Result<PiPromptTemplate> upsert_pi_prompt_template(Files& files, std::string_view slug,
                                                   std::optional<std::string> original_slug,
                                                   std::string_view expected_revision,
                                                   std::string_view content) {
  if (!is_valid_pi_template_slug(slug)) return fail(invalid_slug());
  if (original_slug && !is_valid_pi_template_slug(*original_slug)) return fail(invalid_slug());
  if (content.size() > kPiPromptFileLimit) {
    return fail(AppError::invalid_input(fmt::format("{} exceeds the 1 MiB limit", kTemplateLabel)));
  }
  const auto held = lock_pi_prompt_files();
  const Path agent_dir = TRY(get_pi_agent_dir());
  const Path target = template_path(agent_dir, slug);
  if (!original_slug || *original_slug == slug) {
    TRY(ensure_file_unchanged(target, expected_revision, kTemplateLabel));
    TRY(files.write_file_atomically(target, content));
  } else {
    const Path source = template_path(agent_dir, *original_slug);
    TRY(ensure_file_unchanged(source, expected_revision, kTemplateLabel));
    TRY(ensure_file_unchanged(target, kMissingRevision, kTemplateLabel));
    TRY(files.rename_file(source, target));
    if (const Result<> written = files.write_file_atomically(target, content); !written) {
      if (const Result<> back = files.rename_file(target, source); !back) {
        return fail_message("Pi prompt template save failed ({}); rename rollback also failed: {}",
                            written.error(), back.error());
      }
      return fail(written.error());
    }
  }
  return PiPromptTemplate{std::string(slug), std::string(content), content_revision(content)};
}

Result<bool> delete_pi_prompt_template(std::string_view slug, std::string_view expected_revision) {
  if (!is_valid_pi_template_slug(slug)) return fail(invalid_slug());
  const auto held = lock_pi_prompt_files();
  return remove_revisioned_file(template_path(TRY(get_pi_agent_dir()), slug), expected_revision,
                                kTemplateLabel);
}

}  // namespace quilvane
