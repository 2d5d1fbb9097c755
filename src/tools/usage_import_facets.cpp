// Which tools' session logs are imported as usage, in the order a run takes them.
#include <array>

#include "tools/claude/usage_import.h"
#include "tools/codex/usage_import.h"
#include "tools/gemini/usage_import.h"
#include "tools/grok/usage_import.h"
#include "tools/opencode/usage_import.h"
#include "tools/pi/usage_import.h"
#include "tools/usage_import_facet.h"

namespace quilvane {
namespace {

const ClaudeUsageImporter claude;
const CodexUsageImporter codex;
const GeminiUsageImporter gemini;
const GrokUsageImporter grok;
const OpenCodeUsageImporter opencode;
const PiUsageImporter pi;

const std::array<const SessionUsageImporter*, 6> run_order = {&claude,   &codex, &gemini,
                                                              &opencode, &grok,  &pi};

}  // namespace

std::span<const SessionUsageImporter* const> session_usage_importers() { return run_order; }

}  // namespace quilvane
