// The model entries carried inside the program for the generated Codex model catalog, as JSON texts.
#pragma once

#include <string_view>

namespace quilvane {

/// The entry Codex uses for "gpt-5.5", the template of Chat Completions upstreams.
std::string_view builtin_gpt55_template_text();
/// A small entry for upstreams that speak the Responses format or Anthropic Messages.
std::string_view native_responses_template_text();
/// `{"models": [...]}` of the DeepSeek API's Responses models.
std::string_view deepseek_catalog_text();

}  // namespace quilvane
