#include "base/crypto.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace quilvane {
namespace {

// The published vectors of RFC 4231: a short key, and one longer than the block that is hashed first.
TEST(Crypto, HmacSigningKeyMatchesPublishedVectors) {
  EXPECT_EQ(hex_encode_lower(derive_hmac_signing_key(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_encode_lower(derive_hmac_signing_key(
                std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(derive_hmac_signing_key("", "").size(), 32u);
}

}  // namespace
}  // namespace quilvane
