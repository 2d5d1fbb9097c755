// Laying the changes between two versions of a tool's settings over a third: an edit made from the stored
// copy over the live files read back, or what changed in a taken-over tool's files over the copy kept of
// them.
#pragma once

#include "base/json.h"

namespace quilvane {

/// How a member that the edit removed is laid over `live`.
enum class Removals {
  /// It goes from `live` too.
  Applied,
  /// It goes from `live` only where `live` holds it as `stored` did: a value that `live` holds otherwise
  /// was put there by another hand than the one that removed it, and stays.
  WhereUnchanged,
};

/// The changes from `stored` to `edited` laid over `live`: what the edit changed from the stored copy it was
/// given (a member added, changed or removed, compared member by member through objects and as a whole value
/// otherwise) is applied to `live`; every other member keeps what `live` holds. With `toml_texts`, a text
/// member that is a TOML document in all three (Codex's and Grok Build's `config`) is compared key by key the
/// same way, so that an edit of one key does not bring back the whole stored text, and the comment lines the
/// edit added or removed are laid too (`keep_comments_changed`).
Json apply_form_changes(Json live, const Json& stored, const Json& edited, bool toml_texts = false,
                        Removals removals = Removals::Applied);

}  // namespace quilvane
