#include "projection/live_projector.h"

#include <algorithm>
#include <filesystem>

#include "model/tool_traits.h"
#include "settings/tool_paths.h"

namespace quilvane {

Result<> LiveProjector::remove_live_provider(std::string_view id) {
  (void)id;
  return fail(AppError::invalid_input("This app keeps one provider in its live files"));
}

Result<LiveProjector*> LiveProjectors::get(AppType app) const {
  if (LiveProjector* projector = find(app)) return projector;
  return fail_message("App {} has no live configuration writer", app_id(app));
}

Result<> refuse_another_tools_file(const LiveProjectors& projectors, const Path& target,
                                   const Path& reached) {
  const auto files_of = [&](AppType app) {
    LiveProjector* projector = projectors.find(app);
    std::vector<Path> files = projector ? projector->written_files() : std::vector<Path>();
    if (auto prompt = get_prompt_file_path(app)) files.push_back(std::move(*prompt));
    return files;
  };
  const auto writer = std::ranges::find_if(kAllApps, [&](AppType app) {
    return std::ranges::any_of(files_of(app), [&](const Path& file) {
      std::error_code error;
      return std::filesystem::absolute(file, error).lexically_normal() == target;
    });
  });
  if (writer == kAllApps.end()) return {};
  for (const AppType other : kAllApps) {
    if (other == *writer) continue;
    for (const Path& file : files_of(other)) {
      std::error_code error;
      if (std::filesystem::weakly_canonical(file, error) != reached || error) continue;
      const std::string_view writing = tool_traits(*writer).display_name;
      const std::string_view owner = tool_traits(other).display_name;
      return fail(AppError::localized(
          "live.file.another_tools",
          fmt::format(
              "{} 的配置文件 {} 与 {} 的配置文件 {} 是同一个文件（通过链接），为免把 {} 的设置写进 {} "
              "的文件，已拒绝写入",
              writing, path_text(target), owner, path_text(file), writing, owner),
          fmt::format(
              "{}'s file {} is {}'s file {} (through a link): it is not written, so that {}'s settings "
              "do not go into {}'s file",
              writing, path_text(target), owner, path_text(file), writing, owner)));
    }
  }
  return {};
}

std::vector<std::string> member_keys(const JsonObject& object) {
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  return keys;
}

}  // namespace quilvane
