// The secrets a deep link carries, wherever a text of it holds one, for the confirmation to mask.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "model/deeplink_request.h"

namespace quilvane {

/// What names a secret (`names` of members, masked by name) and the secrets that sit where no member's name
/// says so (`values`, masked wherever they show): the argument after an `--api-key`-like one or after `=`,
/// the value of a header line (`Authorization: Bearer ...`, one of `ANTHROPIC_CUSTOM_HEADERS`' lines, an
/// argument after `--header`), a `NAME=value` word whose name names a secret, the token of a
/// `Bearer ...` text, an address's user info and the values of its query that carry a key (`?api_key=`,
/// `?token=`, `?key=`), a TOML `query_params` key, and the text a script's code gives to a secret name.
struct LinkSecrets {
  std::set<std::string> names;
  std::set<std::string> values;

  /// A text: the shapes above, with a JSON or TOML text inside it read as such.
  void text(std::string_view value, int depth = 0);
  /// A JSON value: its members by name, each argument list, each text.
  void walk(const Json& value, int depth = 0);
  /// Source code: each string literal, and the literal a secret name is given (`apiKey: "..."`).
  void code(std::string_view source, int depth = 0);

 private:
  void address(std::string_view text);
  void line(std::string_view line);
};

/// Everything a link names as secret: its parameters, and the decoded texts of its encoded ones.
LinkSecrets link_secrets(const DeepLinkImportRequest& request);

/// Whether a query parameter of that name carries a key: a secret's name, or the bare `key`, `sig` and
/// `signature` that address keys and signed addresses use.
bool query_names_a_secret(std::string_view name);

}  // namespace quilvane
