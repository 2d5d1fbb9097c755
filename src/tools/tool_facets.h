// Each tool's facets, as its own folder makes them. Only the tables that hand them out include this.
#pragma once

#include "tools/takeover_facet.h"

namespace quilvane {

const TakeoverFacet& claude_takeover_facet();
const TakeoverFacet& codex_takeover_facet();
const TakeoverFacet& gemini_takeover_facet();
const TakeoverFacet& grok_takeover_facet();

}  // namespace quilvane
