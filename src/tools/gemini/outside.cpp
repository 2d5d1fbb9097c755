// What a Gemini CLI provider and its snippet may bring from outside without a question: the address, key and
// model of its `.env`, and of its settings file the model, the look and the way it signs in. Gemini CLI
// fills `$NAME` and `${NAME}` in its settings from the environment, so a kept text that does waits too.
#include "base/text.h"
#include "formats/env_file.h"
#include "live/gemini/gemini_config.h"
#include "model/outside_input.h"
#include "tools/outside_facet.h"
#include "tools/tool_facets.h"

namespace quilvane {
namespace {

constexpr KeptMember kSettings[] = {
    {"env.GEMINI_API_KEY", Leaf::Key},
    {"env.GOOGLE_GEMINI_BASE_URL", Leaf::Address},
    {"env.GEMINI_MODEL", Leaf::Model},
    {"env.GOOGLE_API_KEY", Leaf::Key},
    {"config.model.name", Leaf::Model},
    // The look: each of its knobs.
    {"config.ui.*", Leaf::Scalar},
    {"config.theme", Leaf::Word},
    {"config.selectedAuthType", Leaf::Text},
    {"config.security.auth.selectedType", Leaf::Text},
    {"config.general.vimMode", Leaf::Switch},
    {"config.general.disableAutoUpdate", Leaf::Switch},
    {"config.general.disableUpdateNag", Leaf::Switch},
    {"config.privacy.usageStatisticsEnabled", Leaf::Switch},
};
constexpr KeptMember kSnippet[] = {{"GEMINI_MODEL", Leaf::Model}};

std::optional<std::string_view> text_reach(std::span<const std::string> path, std::string_view text) {
  if (references_environment(text)) return "environment";
  // A variable of the `.env` (the provider's `env`, or the snippet's) as Gemini CLI reads the line the
  // writer makes of it: a quote it takes for one, or a comment, reads another value than the one written,
  // and its environment ends the value at a zero byte.
  const std::optional<std::string> name = path.size() == 2 && path[0] == "env" ? std::optional(path[1])
                                          : path.size() == 1                   ? std::optional(path[0])
                                                                               : std::nullopt;
  if (name) {
    const env::EnvMap read = env::read_as_dotenv(*name + "=" + std::string(text));
    if (read != env::EnvMap{{*name, std::string(text)}} || text.contains('\0')) return "read otherwise";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gemini_fills_key(const Json& settings) {
  const GeminiEnv env = gemini_env_from_settings(settings);
  const auto key = env.find("GEMINI_API_KEY");
  if (env.empty() || (key != env.end() && !is_blank(key->second))) return std::nullopt;
  return "GEMINI_API_KEY or your Google sign-in";
}

const OutsideMembers& gemini_outside_members() {
  static const OutsideMembers members{
      .settings = kSettings, .snippet = kSnippet, .text_reach = &text_reach, .fills_key = &gemini_fills_key};
  return members;
}

}  // namespace quilvane
