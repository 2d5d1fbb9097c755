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
#include "base/path.h"
#include "model/app_type.h"

namespace quilvane {

/// What a kept member may hold. Each is a scalar (a list of texts for `Texts`); an object or an array where
/// one belongs is held, and so is a text where a number or a switch belongs. A `null` is nothing, and stays.
enum class Leaf {
  Address,
  Key,
  Model,
  /// A plain text: a name, one of a few words. A long one is held: a tool that puts it into what it tells
  /// the model takes it as instructions.
  Text,
  /// A short word or two of letters and digits (a language, a theme): what a tool puts into its prompt as it
  /// stands.
  Word,
  /// A number, or a text of digits (a variable's).
  Number,
  /// A true or false, or a short word of letters and digits ("1", "true").
  Switch,
  /// Any one of a text, a number or a switch.
  Scalar,
  /// A list of texts.
  Texts,
};

/// A member kept as it comes: a dotted path of names to one leaf ("*" for any one name, or any item of a
/// list), and what it may hold. What sits below a kept member is judged by its own path: a path never keeps
/// a subtree.
struct KeptMember {
  std::string_view path;
  Leaf leaf = Leaf::Text;
};
using MemberPatterns = std::span<const KeptMember>;

/// A name the tool takes for one of its own providers, and that provider's name.
struct NameAlias {
  std::string_view alias;
  std::string_view name;
};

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
  /// What a text the paths keep (at `path`, from the settings' top, at whatever depth) still does in this
  /// tool, read as the tool reads it: "environment" for one it fills in from the user's environment,
  /// "command" for one it runs, "package" for code it installs, "read otherwise" for one that the tool's
  /// own reader of the file it is written to reads as another value; nothing for a plain text.
  std::optional<std::string_view> (*text_reach)(std::span<const std::string> path,
                                                std::string_view text) = nullptr;
  /// Whether the tool fills its references in the raw text of its file, before it reads it: a member's
  /// name that holds one is filled in too (OpenCode's `{env:NAME}` and `{file:path}`).
  bool fills_names = false;
  /// The names of the providers the tool knows itself: an entry of the tool's file by one of these names is
  /// merged into the built-in provider, which keeps the key the user gave the tool for it, so that one the
  /// data brings sends that key to the data's address.
  std::span<const std::string_view> built_in_providers;
  /// The addresses a provider's settings send its key to beside the one its record reads, once the tool's
  /// writer has written them (each provider table of Codex's and model table of Grok Build's, Hermes' alias
  /// that its writer takes over `base_url`); each as the tool reads it, without trailing slashes.
  std::vector<std::string> (*more_addresses)(const Json& settings) = nullptr;
  /// How the tool reads a provider's name before it looks it up among its own (OpenClaw's and Hermes' trim
  /// it and lower its case); none keeps the exact text.
  std::string (*fold_name)(std::string_view name) = nullptr;
  /// The other names, as folded, that the tool takes for one of its own providers (OpenClaw's plugins'
  /// `x-ai` for `xai`).
  std::span<const NameAlias> name_aliases;
  /// What the tool sends in place of a key that a provider's settings do not carry: the variable of the
  /// user's environment or the sign-in it fills in ("ANTHROPIC_API_KEY or your claude.ai sign-in"), or
  /// nothing when the provider carries a key of its own or the tool sends none.
  std::optional<std::string> (*fills_key)(const Json& settings) = nullptr;
  /// The login the tool's own credential store on this machine holds for a provider of the name `id` (the
  /// store read as the tool reads it), where the tool sends it to the provider's address: in place of a key
  /// the settings do not carry (OpenCode's `auth.json`), or over the one they do (Pi's). Named as the review
  /// shows it; nothing when the store holds none for it.
  std::optional<std::string> (*stored_login)(std::string_view id, const Json& settings) = nullptr;
};

/// The address of each table below `tables` of the TOML text at `toml_member` of a provider's settings, as
/// the tool reads it, without trailing slashes: a `more_addresses` of a tool that keeps its providers' or
/// models' tables there.
std::vector<std::string> toml_table_addresses(const Json& settings, std::string_view toml_member,
                                              std::string_view tables);

/// Whether the tool's file takes a provider of this name into one the tool knows itself: the name as the
/// tool reads it, folded and through its aliases.
bool names_built_in_provider(AppType app, std::string_view id);

/// A name trimmed of blanks at both ends and lower-cased, as a tool that folds its providers' names reads it.
std::string trimmed_lower_name(std::string_view name);

/// The name as the tool reads it: folded, and an alias taken for the name it stands for.
std::string provider_name_as_read(AppType app, std::string_view id);

/// What the tool would send in place of the key the provider's settings do not carry
/// (`OutsideMembers::fills_key`): the user's own variable or sign-in, or nothing.
std::optional<std::string> fills_own_key(AppType app, const Json& settings);
/// The same, with the login the tool's own credential store holds for a provider named `id`
/// (`OutsideMembers::stored_login`).
std::optional<std::string> fills_own_key(AppType app, std::string_view id, const Json& settings);

/// The member names of the JSON object in a tool's own credential file (at most 1 MiB), as the tool keys its
/// logins by provider; none when the file is missing or is no object.
std::vector<std::string> stored_login_names(const Path& path);

/// Whether a text holds a line end that one of the tools' readers honours (CR, LF, U+0085, U+2028,
/// U+2029): a value that holds one reads as more than one line there.
bool breaks_lines(std::string_view text);

/// Whether an address names a user (or a password) before its host, "http://relay@host/": the key would go
/// to the host after "@", whatever the name before it says. Read as `Url::parse_for_request` reads the
/// authority.
bool names_user(std::string_view address);

/// The tool's list; an empty one (nothing kept) for a tool that has none.
const OutsideMembers& outside_members(AppType app);

/// A member held back: where it was (its pieces from the settings object, the TOML text or the snippet),
/// what it was, and the word for what it does ("unknown" when the table names nothing of it, "unreadable"
/// for a text that does not read, "line break" for a text that a tool reads as more than one line, "long
/// text" for one longer than its kind holds, "user info" for an address that names a user before its host).
struct HeldMember {
  /// "variable" (of an `env` object, or of a snippet of variables), "setting" (a member of a JSON object),
  /// "toml" (a key of a TOML text) or "text" (a whole text that does not read, with no path: the snippet, or
  /// a provider's settings). A piece of the path below a list is the item's place in it.
  std::string kind;
  std::vector<std::string> path;
  Json value;
  std::string reach;
  /// A TOML key's: the text it was taken from, so that it goes back in the form it was written in.
  std::string source;
  /// This machine's own value stayed in its place meanwhile (one taken in replaces it, an item of a list
  /// included, rather than going in beside it).
  bool kept_own = false;
  /// As the review shows it: a variable's name, else the dotted path.
  std::string name() const;
};

/// Takes out of a provider's settings every member its tool does not keep, and what a kept text still does;
/// what equals the member at the same place of `own` (the same provider's settings on this machine) stays,
/// and where `own` has another value at a held member's place, that value stays there until the user takes
/// the data's in. A TOML text of the settings that does not read is held whole.
std::vector<HeldMember> hold_outside_settings(AppType app, Json& settings, const Json* own);

/// The snippet as the writer is to take it (`read_json_snippet`, `read_toml_snippet`), printed, without
/// what its tool does not keep, and the held members. What equals the member at the same place of `own`
/// (this machine's snippet) stays, and so does a text that is `own`'s; a held member's place keeps `own`'s
/// value, where it has one. A text that does not read is held whole, and `own` is what stays.
std::string hold_outside_snippet(AppType app, std::string_view text, std::string_view own,
                                 std::vector<HeldMember>& held);

/// The members of a link's configuration (in the shape of a provider's settings) that a provider built from
/// it would not be given: what its tool does not keep.
std::vector<HeldMember> outside_members_not_kept(AppType app, const Json& settings);

/// Puts a held member back into a provider's settings or into a snippet text (in the snippet's shape).
void put_member_back(AppType app, Json& settings, const HeldMember& member);
std::string put_snippet_member_back(AppType app, std::string_view text, const HeldMember& member);

}  // namespace quilvane
