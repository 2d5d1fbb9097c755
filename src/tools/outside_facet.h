// What a provider's settings and a tool's common snippet may carry from outside this machine (a link, an
// imported SQL file, a downloaded snapshot) without a question: each tool lists, in its own folder, the
// members known to be harmless (its address, key and models, its format, the few plain knobs it documents),
// for each of its files and formats. Everything else is held back for the user, whatever it is: a list of
// known dangers misses what the tool's next release adds, a list of known-harmless members does not. The
// table of code-running members (`model/outside_input.h`) gives the held ones their words.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "model/app_type.h"

namespace quilvane {

/// Where a member sits: a dotted path of names, "*" for any one name. A path keeps everything below it.
using MemberPatterns = std::span<const std::string_view>;

struct OutsideMembers {
  /// The members of a provider's settings (the object stored as its `settingsConfig`) that are kept as they
  /// come.
  MemberPatterns settings;
  /// Those kept in a provider's settings and in the snippet alike, where the two have one shape.
  MemberPatterns shared;
  /// The member of the settings that is a TOML text (Codex's and Grok Build's `config`), and the keys of
  /// that text kept, at any depth.
  std::string_view toml_member;
  MemberPatterns toml;
  /// The members of the common snippet kept, in the snippet's own shape (the settings object, its variables,
  /// or a TOML text). Never the provider's own address or key (`ToolTraits::snippet_never_sets`).
  MemberPatterns snippet;
  /// What a text the paths keep (at `path`, from the settings' top) still does in this tool, read as the
  /// tool reads it: "environment" for one it fills in from the user's environment, "command" for one it
  /// runs, "package" for code it installs; nothing for a plain text.
  std::optional<std::string_view> (*text_reach)(std::span<const std::string> path,
                                                std::string_view text) = nullptr;
};

/// The tool's list; an empty one (nothing kept) for a tool that has none.
const OutsideMembers& outside_members(AppType app);

/// A member held back: where it was (its pieces from the settings object, the TOML text or the snippet),
/// what it was, and the word for what it does ("unknown" when the table names nothing of it).
struct HeldMember {
  /// "variable" (of an `env` object, or of a snippet of variables), "setting" (a member of a JSON object)
  /// or "toml" (a key of a TOML text).
  std::string kind;
  std::vector<std::string> path;
  Json value;
  std::string reach;
  /// A TOML key's: the text it was taken from, so that it goes back in the form it was written in.
  std::string source;
  /// As the review shows it: a variable's name, else the dotted path.
  std::string name() const;
};

/// Takes out of a provider's settings every member its tool does not keep, and what a kept text still does;
/// what equals the member at the same place of `own` (the same provider's settings on this machine) stays.
std::vector<HeldMember> hold_outside_settings(AppType app, Json& settings, const Json* own);

/// The snippet text without what its tool does not keep, and the held members; the text is unchanged when
/// nothing was held, or when it does not read. What equals the member at the same place of `own` (this
/// machine's snippet) stays.
std::string hold_outside_snippet(AppType app, std::string_view text, std::string_view own,
                                 std::vector<HeldMember>& held);

/// The members of a link's configuration (in the shape of a provider's settings) that a provider built from
/// it would not be given: what its tool does not keep.
std::vector<HeldMember> outside_members_not_kept(AppType app, const Json& settings);

/// Puts a held member back into a provider's settings or into a snippet text (in the snippet's shape).
void put_member_back(AppType app, Json& settings, const HeldMember& member);
std::string put_snippet_member_back(AppType app, std::string_view text, const HeldMember& member);

}  // namespace quilvane
