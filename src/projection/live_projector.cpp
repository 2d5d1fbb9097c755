/*
 * Looks up a tool's projector and checks where a write to a tool's file ends up. An empty slot in
 * the table of projectors becomes an error here rather than a null pointer. The link check asks
 * the same table which files each tool has, first to learn whose file the write aims at, then
 * whether the path it reaches is a different tool's.
 */
#include "projection/live_projector.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "model/tool_traits.h"
#include "settings/tool_paths.h"

namespace quilvane {

// Additive tools have to override this; for the others the call is an error, not a silent success.
Result<> LiveProjector::remove_live_provider(Files& files, std::string_view id) {
  (void)files;
  (void)id;
  return fail(AppError::invalid_input("This app keeps one provider in its live files"));
}

Result<LiveProjector*> LiveProjectors::get(AppType app) const {
  if (LiveProjector* projector = find(app)) return projector;
  return fail_message("App {} has no live configuration writer", app_id(app));
}

Result<> refuse_another_tools_file(const LiveProjectors& projectors, const Path& target,
                                   const Path& reached) {
  struct ToolFile {
    Path path;
    bool prompt = false;
  };
  // An app without a projector still counts here with its prompt file.
  const auto files_of = [&](AppType app) {
    LiveProjector* projector = projectors.find(app);
    std::vector<ToolFile> files;
    if (projector)
      for (Path& file : projector->written_files()) files.push_back({std::move(file)});
    if (auto prompt = get_prompt_file_path(app)) files.push_back({std::move(*prompt), true});
    return files;
  };
  std::optional<AppType> writer;
  bool writes_prompt = false;
  for (const AppType app : kAllApps) {
    for (const ToolFile& file : files_of(app)) {
      std::error_code error;
      // Compared by spelling alone, without following links, so `target` has to come absolute and
      // normalized. A target in no tool's list is let through.
      if (std::filesystem::absolute(file.path, error).lexically_normal() != target) continue;
      writer = app;
      writes_prompt = file.prompt;
    }
    if (writer) break;
  }
  if (!writer) return {};
  for (const AppType other : kAllApps) {
    if (other == *writer) continue;
    for (const ToolFile& file : files_of(other)) {
      // Two tools' prompt files made one by a link is a set-up people choose (one text for every tool): a
      // prompt written there is meant for both.
      if (writes_prompt && file.prompt) continue;
      std::error_code error;
      // Here links are followed, as they were for `reached`. A path that cannot be resolved counts
      // as no match.
      if (std::filesystem::weakly_canonical(file.path, error) != reached || error) continue;
      const std::string_view writing = tool_traits(*writer).display_name;
      const std::string_view owner = tool_traits(other).display_name;
      return fail(AppError::localized(
          "live.file.another_tools",
          fmt::format(
              "{} 的配置文件 {} 与 {} 的配置文件 {} 是同一个文件（通过链接），为免把 {} 的设置写进 {} "
              "的文件，已拒绝写入",
              writing, path_text(target), owner, path_text(file.path), writing, owner),
          fmt::format(
              "{}'s file {} is {}'s file {} (through a link): it is not written, so that {}'s settings "
              "do not go into {}'s file",
              writing, path_text(target), owner, path_text(file.path), writing, owner)));
    }
  }
  return {};
}

// The names are copied, so the list stays valid while the object's members are changed or removed.
std::vector<std::string> member_keys(const JsonObject& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

}  // namespace quilvane
