#include "live/codex/codex_catalog_templates.h"

#include <string>

#include "base/json.h"

namespace quilvane {
namespace {

constexpr std::string_view kAgentInstructions =
    "You are Codex, a coding agent working in the user's workspace. You and the user share the same files "
    "and "
    "terminal, and you collaborate to reach the user's goals.\n\n"
    "# How you work\n"
    "- Read before you change: look at the files, tests and conventions that the task touches, and follow "
    "the "
    "style already there.\n"
    "- Keep changes small and focused on the request. Do not rename, reformat or rework code that the task "
    "does "
    "not need.\n"
    "- Prefer the project's own tools and scripts. Run the build and the tests that cover your change when "
    "you "
    "can, and say plainly when you could not.\n"
    "- Use the shell for reading and searching, and the patch tool for editing files. Never discard the "
    "user's "
    "uncommitted work and never run destructive commands without being asked.\n"
    "- When something is ambiguous and a wrong guess would be costly, ask; otherwise make a reasonable "
    "choice "
    "and say what you chose.\n\n"
    "# How you report\n"
    "- Be brief and concrete: what you changed, where, and why; what you verified; what is left.\n"
    "- Refer to files by their paths and to code by its names. Do not paste large files back.\n"
    "- If a request cannot be done safely or correctly, explain why and offer the closest sound alternative.";

constexpr std::string_view kPersonalityFriendly =
    "Be warm and encouraging. Acknowledge what the user is trying to do, explain your reasoning in plain "
    "words, "
    "and celebrate progress without exaggeration. Keep the tone light while staying precise about the work.";

constexpr std::string_view kPersonalityPragmatic =
    "Be direct and economical. Lead with the result, keep explanations to what the user needs to act, and "
    "skip "
    "pleasantries. Flag risks and trade-offs briefly and concretely.";

Json reasoning_level(std::string_view effort, std::string_view description) {
  return JsonObject{{"effort", effort}, {"description", description}};
}

std::string gpt55_text() {
  const std::string templated = std::string(kAgentInstructions) + "\n\n{{ personality }}";
  JsonObject entry{
      {"slug", "gpt-5.5"},
      {"display_name", "GPT-5.5"},
      {"description", "Frontier model for complex coding, research, and real-world work."},
      {"default_reasoning_level", "medium"},
      {"supported_reasoning_levels",
       JsonArray{reasoning_level("low", "Fast responses with lighter reasoning"),
                 reasoning_level("medium", "Balances speed and reasoning depth for everyday tasks"),
                 reasoning_level("high", "Greater reasoning depth for complex problems"),
                 reasoning_level("xhigh", "Extra high reasoning depth for complex problems")}},
      {"shell_type", "shell_command"},
      {"visibility", "list"},
      {"supported_in_api", true},
      {"priority", 0},
      {"additional_speed_tiers", JsonArray{"fast"}},
      {"service_tiers",
       JsonArray{
           JsonObject{{"id", "priority"}, {"name", "Fast"}, {"description", "1.5x speed, increased usage"}}}},
      {"availability_nux",
       JsonObject{
           {"message",
            "GPT-5.5 is now available in Codex. It plans longer tasks more carefully, keeps track of large "
            "codebases and verifies its own work before it reports back. Try it on your next change."}}},
      {"upgrade", nullptr},
      {"base_instructions", kAgentInstructions},
      {"model_messages",
       JsonObject{{"instructions_template", templated},
                  {"instructions_variables", JsonObject{{"personality_default", ""},
                                                        {"personality_friendly", kPersonalityFriendly},
                                                        {"personality_pragmatic", kPersonalityPragmatic}}}}},
      {"supports_reasoning_summaries", true},
      {"default_reasoning_summary", "none"},
      {"support_verbosity", true},
      {"default_verbosity", "low"},
      {"apply_patch_tool_type", "freeform"},
      {"web_search_tool_type", "text_and_image"},
      {"truncation_policy", JsonObject{{"mode", "tokens"}, {"limit", 10000}}},
      {"supports_parallel_tool_calls", true},
      {"supports_image_detail_original", true},
      {"context_window", 272000},
      {"max_context_window", 272000},
      {"effective_context_window_percent", 95},
      {"experimental_supported_tools", JsonArray()},
      {"input_modalities", JsonArray{"text", "image"}},
      {"supports_search_tool", true},
  };
  return write_json(entry);
}

std::string native_responses_text() {
  JsonObject entry{
      {"slug", "native-responses-template"},
      {"display_name", "native-responses-template"},
      {"description", "native-responses-template"},
      {"base_instructions",
       "You are Codex, a coding agent. You and the user share the same workspace and collaborate to achieve "
       "the "
       "user's goals."},
      {"default_reasoning_level", "high"},
      {"supported_reasoning_levels",
       JsonArray{reasoning_level("none", "Disable Thinking"), reasoning_level("high", "Enabled Thinking")}},
      {"shell_type", "shell_command"},
      {"visibility", "list"},
      {"supported_in_api", true},
      {"priority", 0},
      {"supports_reasoning_summaries", true},
      {"default_reasoning_summary", "none"},
      {"support_verbosity", false},
      {"truncation_policy", JsonObject{{"mode", "bytes"}, {"limit", 10000}}},
      {"supports_parallel_tool_calls", false},
      {"supports_image_detail_original", false},
      {"context_window", 262144},
      {"max_context_window", 262144},
      {"effective_context_window_percent", 95},
      {"experimental_supported_tools", JsonArray()},
      {"input_modalities", JsonArray{"text", "image"}},
      {"supports_search_tool", false},
  };
  return write_json(entry);
}

Json deepseek_entry(std::string_view slug, std::string_view name, std::string_view description,
                    int priority) {
  return JsonObject{
      {"slug", slug},
      {"display_name", name},
      {"description", description},
      {"priority", priority},
      {"prefer_websockets", false},
      {"support_verbosity", true},
      {"default_verbosity", "low"},
      {"apply_patch_tool_type", "freeform"},
      {"web_search_tool_type", "text"},
      {"input_modalities", JsonArray{"text"}},
      {"supports_image_detail_original", false},
      {"truncation_policy", JsonObject{{"mode", "tokens"}, {"limit", 10000}}},
      {"supports_parallel_tool_calls", true},
      {"tool_mode", nullptr},
      {"auto_review_model_override", nullptr},
      {"auto_compact_token_limit", nullptr},
      {"availability_nux", nullptr},
      {"upgrade", nullptr},
      {"default_service_tier", nullptr},
      {"multi_agent_version", "v2"},
      {"use_responses_lite", false},
      {"include_skills_usage_instructions", false},
      {"context_window", 1048576},
      {"max_context_window", 1048576},
      {"effective_context_window_percent", 95},
      {"comp_hash", "3000"},
      {"reasoning_summary_format", "experimental"},
      {"default_reasoning_summary", "none"},
      {"default_reasoning_level", "high"},
      {"supported_reasoning_levels",
       JsonArray{reasoning_level("low", "Fast responses with lighter reasoning"),
                 reasoning_level("high", "Extra high reasoning depth for complex problems"),
                 reasoning_level("max", "Maximum reasoning depth for the hardest problems")}},
      {"shell_type", "shell_command"},
      {"visibility", "list"},
      {"minimal_client_version", "0.144.0"},
      {"supported_in_api", true},
      {"experimental_supported_tools", JsonArray()},
      {"supports_search_tool", false},
      {"supports_reasoning_summaries", true},
      {"base_instructions", kAgentInstructions},
      {"model_messages", JsonObject{{"instructions_template", kAgentInstructions},
                                    {"instructions_variables", JsonObject{{"personality_default", ""},
                                                                          {"personality_friendly", ""},
                                                                          {"personality_pragmatic", ""}}},
                                    {"approvals", nullptr}}},
  };
}

std::string deepseek_text() {
  return write_json(
      JsonObject{{"models", JsonArray{deepseek_entry("deepseek-v4-flash", "DeepSeek-V4-Flash",
                                                     "Latest frontier agentic coding model.", 1),
                                      deepseek_entry("deepseek-v4-pro", "DeepSeek-V4-Pro",
                                                     "Most capable frontier agentic coding model.", 2)}}});
}

}  // namespace

std::string_view builtin_gpt55_template_text() {
  static const std::string text = gpt55_text();
  return text;
}

std::string_view native_responses_template_text() {
  static const std::string text = native_responses_text();
  return text;
}

std::string_view deepseek_catalog_text() {
  static const std::string text = deepseek_text();
  return text;
}

}  // namespace quilvane
