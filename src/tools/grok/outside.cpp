// What a Grok Build provider may bring from outside without a question: of its `config.toml`, the default
// model and each model table's model, address, name, key, backend and context size. An `env_key`, which
// sends a variable of the user's environment as the key, waits for the user; each model table's address is
// one its key may go to.
#include "base/text.h"
#include "formats/toml_document.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr KeptMember kToml[] = {
    {"models.default", Leaf::Model},          {"model.*.model", Leaf::Model},
    {"model.*.base_url", Leaf::Address},      {"model.*.name", Leaf::Text},
    {"model.*.api_key", Leaf::Key},           {"model.*.api_backend", Leaf::Text},
    {"model.*.context_window", Leaf::Number}, {"model.*.max_tokens", Leaf::Number},
};

/// Every model table's address: choosing its model in the tool sends the key beside it there.
std::vector<std::string> more_addresses(const Json& settings) {
  return toml_table_addresses(settings, "config", "model");
}

}  // namespace

const OutsideMembers& grok_outside_members() {
  static const OutsideMembers members{
      .toml_member = "config", .toml = kToml, .more_addresses = &more_addresses};
  return members;
}

}  // namespace quilvane
