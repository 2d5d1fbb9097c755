// Pi lists its providers side by side in `models.json`: each provider is one entry under `providers`, added,
// replaced or taken out one at a time against what the file held when it was read.
#include "live/pi/pi_config.h"
#include "platform/thread_files.h"
#include "projection/live_projector.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

class PiProjector final : public LiveProjector {
 public:
  bool additive() const override { return true; }

  Result<Json> read_live() override { return Json(TRY(live_provider_entries())); }

  /// Adds the provider's entry; one that is there already with other content is refused, never replaced.
  Result<> write_live(const Provider& provider) override {
    TRY(with_thread_files(insert_pi_live_provider, provider.id, provider.settings_config));
    return {};
  }

  std::vector<Path> live_files() override {
    if (auto path = get_pi_models_path()) return {*path};
    return {};
  }
  Result<std::vector<std::string>> live_provider_ids() override {
    return with_thread_files(read_pi_live_provider_ids);
  }
  Result<JsonObject> live_provider_entries() override {
    const Path path = TRY(get_pi_models_path());
    const Json value = TRY(with_thread_files(read_pi_models_value, path));
    return pi_models_providers(value, path);
  }
  Result<> remove_live_provider(std::string_view id) override {
    TRY(with_thread_files(remove_pi_live_provider, id, std::nullopt));
    return {};
  }
};

}  // namespace

std::unique_ptr<LiveProjector> make_pi_projector() { return std::make_unique<PiProjector>(); }

}  // namespace quilvane
