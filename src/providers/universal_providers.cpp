// Universal providers: one record projected into a row of each tool it is enabled for, each tool's own
// folder turning the record into its row (`ProviderFacts::from_universal`). A sync judges every tool's row
// before it stores any, keeps what the user set on a row that the record does not hold (its settings' own
// keys, its meta's own members), and rewrites the files of each tool whose current provider it is, over what
// was changed there by hand.
#include <fmt/ranges.h>

#include "base/log.h"
#include "base/text.h"
#include "base/told.h"
#include "projection/common_config.h"
#include "providers/provider_service.h"
#include "providers/provider_validation.h"
#include "providers/provider_writes.h"
#include "store/provider_store.h"
#include "store/universal_provider_store.h"
#include "tools/takeover_facet.h"

namespace quilvane {
namespace {

/// A projected row's meta: the record's members laid over the row's own, so that what the user set on the
/// row itself and the record does not hold (a usage script, request overrides, an account) stays.
std::optional<ProviderMeta> laid_over(const std::optional<ProviderMeta>& row,
                                      const std::optional<ProviderMeta>& record) {
  if (!row) return record;
  if (!record) return row;
  Json merged = to_json(*row);
  for (const auto& member : to_json(*record).as_object()) merged.as_object()[member.key()] = member.value();
  if (auto read = from_json<ProviderMeta>(merged)) return std::move(*read);
  return record;
}

}  // namespace

Result<bool> ProviderService::save_universal_provider(const UniversalProvider& provider) {
  TRY(refuse_address_naming_user(provider.base_url));
  TRY(quilvane::save_universal_provider(projection_.db, provider));
  return true;
}

Result<bool> ProviderService::delete_universal_provider(std::string_view id) {
  const std::optional<UniversalProvider> found = TRY(find_universal_provider(projection_.db, id));
  TRY(remove_universal_provider(projection_.db, id));
  if (!found) return true;
  for (const ToolProfile& tool : tools_.all()) {
    const auto from_universal = tool.provider_facts->from_universal;
    if (!from_universal || !from_universal(*found)) continue;
    // A projected row that cannot be deleted would outlive its record unseen.
    TRY(delete_provider_row(projection_.db, tool.app(), universal_row_id(tool.app(), id)));
  }
  return true;
}

Result<bool> ProviderService::sync_universal_provider(Files& files, std::string_view id, LeftUndone& undone) {
  const std::optional<UniversalProvider> found = TRY(find_universal_provider(projection_.db, id));
  if (!found) return fail_told(Told::UniversalProviderNotFound, {id}, "统一供应商 {} 不存在", id);
  std::vector<std::string> failed;
  bool written = false;
  // Each tool's projection, with its row as stored: read once, merged into and laid over the files with.
  struct Projection {
    AppType app;
    std::optional<Provider> projected;
    std::optional<Provider> stored = std::nullopt;
  };
  std::vector<Projection> projections;
  for (const ToolProfile& tool : tools_.all()) {
    if (const auto from_universal = tool.provider_facts->from_universal)
      projections.push_back({tool.app(), from_universal(*found)});
  }
  // Every tool's row is judged before any is stored, so that a refused one leaves the others as they were.
  for (auto& [app, projected, stored] : projections) {
    if (!projected) continue;
    stored = TRY(get_provider_by_id(projection_.db, universal_row_id(app, id), app));
    if (stored) {
      projected->settings_config =
          merge_provider_settings(app, stored->settings_config, projected->settings_config);
      projected->meta = laid_over(stored->meta, projected->meta);
    }
    TRY(refuse_address_naming_user(app, *projected));
    TRY(refuse_proxy_own_address(projection_.db, app, *projected));
    TRY(refuse_own_key_fallback(app, *projected));
  }
  for (const auto& [app, projected, stored] : projections) {
    const std::string projected_id = universal_row_id(app, id);
    if (!projected) {
      TRY(delete_provider_row(projection_.db, app, projected_id));
      continue;
    }
    Provider row = *projected;
    const auto current = effective_current(files, app);
    // As for an edit of the current provider: what was changed in its files by hand is read back first, and
    // the projection wins only where it changed something.
    if (current && *current == projected_id && stored)
      keep_live_edits(files, app, *stored, row, takeover_ && takeover_->is_taken_over(files, app), undone);
    TRY(save_provider(projection_.db, app, row));
    if (!current) {
      log::warn("读取 {} 当前供应商失败，跳过统一供应商的 live 重投影: {}", app_id(app), current.error());
      failed.emplace_back(app_id(app));
    } else if (*current == projected_id) {
      if (auto synced = sync_current_provider_live(files, app, undone); !synced) {
        log::warn("统一供应商同步后重写 {} live 配置失败: {}", app_id(app), synced.error());
        failed.emplace_back(app_id(app));
      } else {
        written = true;
      }
    }
  }
  if (failed.empty()) return written;
  return fail_told(Told::ToolsNotSynced, {join(failed, ",")},
                   "统一供应商已保存到数据库，但以下应用的配置文件未能写入，仍是旧内容：{}"
                   "。请重试同步，或切换一次该应用的供应商。",
                   fmt::join(failed, "、"));
}

}  // namespace quilvane
