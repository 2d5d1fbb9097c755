// Checking a file against a minisign signature, as releases are signed.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quilvane::net {

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

/// Reads a public-key file's text: an untrusted comment line, then the key line.
Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text);
/// Also accepts the file's text as Base64, the form the build settings hold.
Result<MinisignPublicKey, std::string> parse_minisign_public_key_setting(std::string_view setting);

/// Checks `data` against the text of a `.minisig` file (or its Base64): the key id, the signature of the data
/// (of its BLAKE2b-512 hash for a pre-hashed signature), and the signature over the trusted comment, which it
/// gives.
Result<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 std::string_view signature_text, std::string_view data);

}  // namespace quilvane::net
