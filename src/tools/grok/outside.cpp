// What a Grok Build provider may bring from outside without a question: of its `config.toml`, the default
// model and each model table's model, address, name, key, backend and context size. An `env_key`, which
// sends a variable of the user's environment as the key, waits for the user.
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr std::string_view kToml[] = {
    "models.default",  "model.*.model",       "model.*.base_url",       "model.*.name",
    "model.*.api_key", "model.*.api_backend", "model.*.context_window", "model.*.max_tokens",
};

}  // namespace

const OutsideMembers& grok_outside_members() {
  static const OutsideMembers members{.toml_member = "config", .toml = kToml};
  return members;
}

}  // namespace quilvane
