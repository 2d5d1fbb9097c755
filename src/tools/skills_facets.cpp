#include <array>

#include "tools/skills_facet.h"

namespace quilvane {

const SkillsFacet& claude_skills();
const SkillsFacet& claude_desktop_skills();
const SkillsFacet& codex_skills();
const SkillsFacet& gemini_skills();
const SkillsFacet& grok_skills();
const SkillsFacet& opencode_skills();
const SkillsFacet& openclaw_skills();
const SkillsFacet& hermes_skills();
const SkillsFacet& pi_skills();

namespace {

const std::array<const SkillsFacet*, kAllApps.size()>& facets() {
  static const std::array<const SkillsFacet*, kAllApps.size()> table = {
      &claude_skills(),   &claude_desktop_skills(), &codex_skills(),  &gemini_skills(), &grok_skills(),
      &opencode_skills(), &openclaw_skills(),       &hermes_skills(), &pi_skills()};
  return table;
}

}  // namespace

const SkillsFacet& skills_facet(AppType app) {
  for (const SkillsFacet* facet : facets()) {
    if (facet->app() == app) return *facet;
  }
  return claude_skills();
}

std::span<const SkillsFacet* const> all_skills_facets() { return facets(); }

AppType default_skills_app() { return AppType::Claude; }

}  // namespace quilvane
