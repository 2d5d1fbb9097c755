#include "base/crypto.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <unistd.h>

#include "base/encoding.h"

namespace quilvane {
namespace {

constexpr std::size_t kUuidSize = 16;

}  // namespace

std::string sha256(std::string_view bytes) {
  std::string digest(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         reinterpret_cast<unsigned char*>(digest.data()));
  return digest;
}

std::string sha256_hex(std::string_view bytes) { return hex_encode_lower(sha256(bytes)); }

std::string derive_hmac_signing_key(std::string_view key, std::string_view message) {
  // A key longer than the block is hashed first; OpenSSL does that by itself, as the standard says.
  std::string tag(EVP_MAX_MD_SIZE, '\0');
  unsigned size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
       reinterpret_cast<unsigned char*>(tag.data()), &size);
  tag.resize(size);
  return tag;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string uuid_from_bytes(std::string_view bytes) {
  constexpr std::string_view kDigits = "0123456789abcdef";
  std::array<unsigned char, kUuidSize> raw{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), raw.size()), raw.begin());
  raw[6] = static_cast<unsigned char>((raw[6] & 0x0F) | 0x40);
  raw[8] = static_cast<unsigned char>((raw[8] & 0x3F) | 0x80);
  // Written in place, dashes and all: a request and its usage row each take one.
  std::string text(36, '-');
  std::size_t at = 0;
  for (std::size_t index = 0; index < raw.size(); ++index) {
    if (index == 4 || index == 6 || index == 8 || index == 10) ++at;
    text[at++] = kDigits[raw[index] >> 4];
    text[at++] = kDigits[raw[index] & 0x0F];
  }
  return text;
}

std::string new_uuid() {
  // The system's random bytes, taken for sixteen identifiers at a time: a request and its usage row each
  // take one, and need no system call each.
  constexpr std::size_t kTaken = 256;
  thread_local std::array<char, kTaken> bytes;
  thread_local std::size_t used = kTaken;
  if (used == kTaken) {
    if (getentropy(bytes.data(), bytes.size()) != 0)
      throw std::runtime_error("the system gives no random numbers");
    used = 0;
  }
  const std::string_view taken(bytes.data() + used, kUuidSize);
  used += kUuidSize;
  return uuid_from_bytes(taken);
}

std::string new_uuid_simple() {
  std::string text = new_uuid();
  std::erase(text, '-');
  return text;
}

}  // namespace quilvane
