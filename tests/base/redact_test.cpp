/*
 * Checks that addresses and free text lose their credentials, queries and known secret values
 * before they are logged. The target form cuts an address down to scheme, host and port, while the
 * address form keeps the path and replaces listed secrets in it. Both take text or a parsed
 * address, and the two ways in must give the same output.
 */
#include "base/redact.h"

#include "support/expect.h"

namespace quilvane::test {
namespace {

TEST(Redact, TargetsKeepOnlySchemeHostAndPort) {
  // Port 443 goes because it is the default for https, while 8443 stays; the host is lower-cased.
  // Text without a host gives a fixed placeholder, so nothing of it is shown.
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@API.Example.com:8443/v1/messages?key=sk-123#top", "https://api.example.com:8443"},
      {"https://api.example.com:443/v1", "https://api.example.com"},
      {"//user@relay.example.com:8080/path?q=1", "//relay.example.com:8080"},
      {"http://[::1]:15721/v1", "http://[::1]:15721"},
      {"/v1/messages", "[invalid target]"},
      {"mailto:someone@example.com", "[invalid target]"},
      {"not a url", "[invalid target]"},
      {"", "[invalid target]"},
  };
  for (const auto& [target, shown] : cases) EXPECT_EQ(format_url_target_for_log(target), shown) << target;
}

TEST(Redact, AParsedAddressIsShownAsItsTextWouldBe) {
  // The secret sits in the query of the first address, which is dropped whole, and in the path of
  // the second, where it has to be replaced.
  const std::vector<std::string> secrets = {"sk-abcdef123"};
  for (const char* address : {"https://user:pw@API.Example.com:8443/v1/messages?key=sk-abcdef123#top",
                              "http://[::1]:15721/sk-abcdef123/v1", "https://api.example.com:443/v1"}) {
    const auto parsed = Url::parse(address);
    ASSERT_TRUE(parsed) << address;
    EXPECT_EQ(format_url_target_for_log(*parsed), format_url_target_for_log(address)) << address;
    EXPECT_EQ(redact_url_for_log(*parsed, secrets), redact_url_for_log(address, secrets)) << address;
  }
}

TEST(Redact, AddressesLoseTheirCredentialsEvenWhenTheyDoNotParse) {
  // The port `bad` stops an address from parsing, so its text is cut instead. `p@ss` shows that
  // the credentials run to the last @ before the path, and `host:bad/a@b` that an @ after the
  // slash belongs to the path and stays.
  const std::pair<const char*, const char*> cases[] = {
      {"https://user:pw@host.example.com:8443/dav/files?token=abc#frag",
       "https://host.example.com:8443/dav/files"},
      {"//user:pw@host.example.com/dav", "//host.example.com/dav"},
      {"https://user:pw@host:bad/", "https://host:bad/"},
      {"https://user:p@ss@host:bad/dav?x=1", "https://host:bad/dav"},
      {"//user:pw@host:bad/dav", "//host:bad/dav"},
      {"user:pw@host:bad/path?query", "host:bad/path"},
      {"host:bad/a@b", "host:bad/a@b"},
  };
  for (const auto& [address, shown] : cases) EXPECT_EQ(redact_url_for_log(address), shown) << address;
}

TEST(Redact, SecretsAreMeasuredInCharacters) {
  // With no minimum passed, 7 characters are left alone and 9 are replaced.
  const std::vector<std::string> secrets = {"", "1234567", "sk-abcdef", "密钥密钥"};
  EXPECT_EQ(redact_url_for_log("https://h.example/1234567/sk-abcdef/x", secrets),
            "https://h.example/1234567/[REDACTED]/x");
  EXPECT_EQ(redact_values_in_text("key 1234567 sk-abcdef 密钥密钥", secrets, 1),
            "key [REDACTED] [REDACTED] [REDACTED]");
  // These are 4 characters but 12 bytes in UTF-8: a minimum of 5 counted in bytes would have
  // replaced them.
  EXPECT_EQ(redact_values_in_text("密钥密钥", secrets, 5), "密钥密钥");
  EXPECT_EQ(redact_values_in_text("abc", {}, 1), "abc");
  // Each secret works on what the ones before it left.
  EXPECT_EQ(redact_values_in_text("token", std::vector<std::string>{"token", "[REDACTED]"}, 1), "[REDACTED]");
}

}  // namespace
}  // namespace quilvane::test
