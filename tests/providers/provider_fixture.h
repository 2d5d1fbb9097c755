// A provider service over a temporary home, with real files and a real database.
#pragma once

#include <memory>

#include "platform/files.h"
#include "providers/provider_service.h"
#include "store/provider_store.h"
#include "support/expect.h"
#include "support/temp_home.h"
#include "tools/tool_registry.h"

namespace quilvane::test {

class ProviderServiceTest : public testing::Test {
 public:
  static Provider provider(std::string_view id, std::string_view settings) {
    Provider p;
    p.id = id;
    p.name = id;
    p.settings_config = json(settings);
    return p;
  }

 protected:
  ProviderServiceTest()
      : db_(must(Database::open(home_ / ".quilvane"))),
        projectors_(make_live_projectors(*db_)),
        mcp_(*db_, &make_mcp_projection),
        service_(Projection{*db_, projectors_, nullptr}, settings_store(), locks_, &mcp_) {}
  ~ProviderServiceTest() override { set_file_fault_hook({}); }

  Provider stored(AppType app, std::string_view id) {
    return must(get_provider_by_id(*db_, id, app)).value();
  }
  /// The text at a path of a stored provider's settings, or "<missing>".
  std::string stored_at(AppType app, std::string_view id, std::initializer_list<std::string_view> path) {
    const Json settings = stored(app, id).settings_config;
    JsonView view(settings);
    for (const std::string_view key : path) view = view[key];
    if (!view.exists()) return "<missing>";
    return view.is_string() ? std::string(view.text()) : write_json(view.copy());
  }

  TempHome home_;
  std::unique_ptr<Database> db_;
  LiveProjectors projectors_;
  AppSwitchLocks locks_;
  McpService mcp_;
  ProviderService service_;
  /// The handle of work under no plan, which the service's writes are made by.
  Files files_;
};

}  // namespace quilvane::test
