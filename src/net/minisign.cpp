#include "net/minisign.h"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "base/encoding.h"
#include "base/text.h"

namespace quilvane::net {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool looks_like_minisign_text(std::string_view text) { return text.starts_with("untrusted comment:"); }

/// The file's text, whether it came as it stands or as Base64.
std::optional<std::string> file_text_of(std::string_view given) {
  const std::string_view trimmed = trim(given);
  if (looks_like_minisign_text(trimmed)) return std::string(trimmed);
  auto decoded = base64_decode(trimmed);
  if (decoded && looks_like_minisign_text(*decoded)) return decoded;
  return std::nullopt;
}

}  // namespace

Result<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view file_text) {
  const auto lines = lines_of(file_text);
  if (lines.size() < 2 || !looks_like_minisign_text(lines[0])) {
    return fail(std::string("the public key is not a minisign key file"));
  }
  const auto key = base64_decode(trim(lines[1]));
  if (!key || key->size() != 42 || key->substr(0, 2) != "Ed") {
    return fail(std::string("the public key line is not an Ed25519 minisign key"));
  }
  MinisignPublicKey parsed;
  std::memcpy(parsed.key_id.data(), key->data() + 2, 8);
  std::memcpy(parsed.key.data(), key->data() + 10, 32);
  return parsed;
}

Result<MinisignPublicKey, std::string> parse_minisign_public_key_setting(std::string_view setting) {
  const auto text = file_text_of(setting);
  if (!text) return fail(std::string("the public key is neither a minisign key file nor its Base64"));
  return parse_minisign_public_key(*text);
}

Result<std::string, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 std::string_view signature_text, std::string_view data) {
  if (sodium_init() < 0) return fail(std::string("the signature library could not start"));
  const auto text = file_text_of(signature_text);
  if (!text) return fail(std::string("the signature is not a minisign signature"));
  const auto lines = lines_of(*text);
  if (lines.size() < 4 || !lines[2].starts_with("trusted comment: ")) {
    return fail(std::string("the signature is not a minisign signature"));
  }
  const auto signature = base64_decode(trim(lines[1]));
  if (!signature || signature->size() != 74) return fail(std::string("the signature line is damaged"));
  const std::string_view algorithm = std::string_view(*signature).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return fail(std::string("the signature's algorithm is unknown"));
  if (std::memcmp(signature->data() + 2, key.key_id.data(), 8) != 0) {
    return fail(std::string("the signature was made with another key"));
  }
  const auto* signature_bytes = reinterpret_cast<const unsigned char*>(signature->data() + 10);

  std::string signed_bytes(data);
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    signed_bytes.assign(reinterpret_cast<const char*>(hash), sizeof hash);
  }
  if (crypto_sign_verify_detached(signature_bytes,
                                  reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                  signed_bytes.size(), key.key.data()) != 0) {
    return fail(std::string("the signature does not match the file"));
  }

  // The trusted comment is signed together with the signature, so it cannot be swapped either.
  const std::string_view comment = lines[2].substr(std::string_view("trusted comment: ").size());
  const auto global = base64_decode(trim(lines[3]));
  if (!global || global->size() != crypto_sign_BYTES)
    return fail(std::string("the signature's last line is damaged"));
  std::string covered(reinterpret_cast<const char*>(signature_bytes), crypto_sign_BYTES);
  covered += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(covered.data()), covered.size(),
                                  key.key.data()) != 0) {
    return fail(std::string("the signature's trusted comment was changed"));
  }
  return std::string(comment);
}

}  // namespace quilvane::net
