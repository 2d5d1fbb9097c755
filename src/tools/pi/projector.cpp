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

  Result<Json> read_live(Files& files) override { return Json(TRY(live_provider_entries(files))); }

  /// Adds the provider's entry; one that is there already with other content is refused, never replaced.
  Result<> write_live(Files& files, const Provider& provider) override {
    TRY(insert_pi_live_provider(files, provider.id, provider.settings_config));
    return {};
  }

  std::vector<Path> live_files() override {
    if (auto path = get_pi_models_path()) return {*path};
    return {};
  }
  Result<std::vector<std::string>> live_provider_ids(Files& files) override {
    return read_pi_live_provider_ids(files);
  }
  Result<JsonObject> live_provider_entries(Files& files) override {
    const Path path = TRY(get_pi_models_path());
    const Json value = TRY(read_pi_models_value(files, path));
    return pi_models_providers(value, path);
  }
  Result<> remove_live_provider(Files& files, std::string_view id) override {
    TRY(remove_pi_live_provider(files, id, std::nullopt));
    return {};
  }
};

}  // namespace

std::unique_ptr<LiveProjector> make_pi_projector() { return std::make_unique<PiProjector>(); }

}  // namespace quilvane
