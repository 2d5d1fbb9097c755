// Each tool's facets, as its own folder makes them. Only the tables that hand them out include this.
#pragma once

#include "tools/prompt_facet.h"
#include "tools/takeover_facet.h"

namespace quilvane {

const TakeoverFacet& claude_takeover_facet();
const TakeoverFacet& codex_takeover_facet();
const TakeoverFacet& gemini_takeover_facet();
const TakeoverFacet& grok_takeover_facet();

const PromptFacet& claude_prompt_facet();
const PromptFacet& codex_prompt_facet();
const PromptFacet& gemini_prompt_facet();
const PromptFacet& grok_prompt_facet();
const PromptFacet& opencode_prompt_facet();
const PromptFacet& openclaw_prompt_facet();
const PromptFacet& hermes_prompt_facet();
const PromptFacet& pi_prompt_facet();

}  // namespace quilvane
