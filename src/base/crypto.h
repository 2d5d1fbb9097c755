// Hashes and random identifiers.
#pragma once

#include <string>
#include <string_view>

namespace quilvane {

/// The 32 bytes of the digest.
std::string sha256(std::string_view bytes);
std::string sha256_hex(std::string_view bytes);

/// HMAC-SHA256 of `message` under `key`: the 32 bytes of the tag. Each step of a signing-key chain is one
/// call, the previous tag serving as the next key.
std::string derive_hmac_signing_key(std::string_view key, std::string_view message);

/// Compares a secret in a time that does not depend on where the two differ.
bool constant_time_equals(std::string_view a, std::string_view b);

/// A random (version 4) UUID in lower case, with hyphens.
std::string new_uuid();
/// The same without hyphens.
std::string new_uuid_simple();
/// The first 16 bytes as a version 4 UUID, for identifiers derived from a digest.
std::string uuid_from_bytes(std::string_view bytes);

}  // namespace quilvane
