// The secrets a deep link carries, wherever a text of it holds one, for the confirmation to mask.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/json.h"
#include "model/deeplink_request.h"

namespace quilvane {

/// What names a secret (`names` of members, masked by name) and the secrets themselves (`values`, masked
/// wherever they show). A secret is told by where it goes: a credential member's value; the argument after
/// a flag, or after its `=`; a header's value (`Authorization: Bearer ...`, one of
/// `ANTHROPIC_CUSTOM_HEADERS`' lines, an argument after `--header`); a `NAME=value` word; the token of a
/// `Bearer ...` text; an address's user info, and the segments of its path and the values of its query and
/// fragment; a TOML `query_params` key; and a string literal of a script's code. In each place it is a secret
/// where the name says so
/// (`names_a_credential`), or where the value reads as a key of its own (a long run of letters and digits).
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

/// Whether a member, flag, header or parameter of that name is given a credential: a secret's name
/// (`names_a_secret`), or a name one of whose words is or ends in a key, a token or a secret, or is an
/// `auth`, a `pat`, a password or a cookie (`apiKeyHelper`, `X-Auth`, `--pat`, `appkey`).
bool names_a_credential(std::string_view name);

/// Whether a query parameter of that name carries a key: a credential's name, or the bare `sig` and
/// `signature` that signed addresses use.
bool query_names_a_secret(std::string_view name);

}  // namespace quilvane
