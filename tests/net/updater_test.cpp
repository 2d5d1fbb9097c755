/*
 * Exercises the updater end to end: look for a newer release, download it with its signature
 * checked, and install it over an existing file. A loopback server hands out a manifest and a
 * package from two strings that each test sets, and the signatures come from the real minisign
 * program with keys made for the test. The server reads the strings at request time, so a test can
 * change them between the check and the download. Version ordering is tested separately, without a
 * server.
 */
#include "net/updater.h"

#include <gmock/gmock.h>

#include "base/encoding.h"
#include "base/json.h"
#include "net/minisign.h"
#include "platform/files.h"
#include "platform/own_files.h"
#include "platform/process.h"
#include "servers.h"
#include "support/temp_home.h"

namespace quilvane::net {
namespace {

using test::Exchange;
using test::TestServer;

/// A key made with the minisign program for this test, and files signed with it.
class Signer {
 public:
  Signer(const test::TempHome& home, std::string_view name) : folder_(home / name) {
    (void)create_folders(folder_);
    // -W makes a key without a password, so neither this step nor the signing stops at a prompt.
    run({"minisign", "-G", "-W", "-p", path_text(folder_ / "pub"), "-s", path_text(folder_ / "sec")});
    // The whole public key file is encoded, its comment line included, which is the form the
    // configuration takes here.
    public_key = base64_encode(*read_file(folder_ / "pub"));
  }

  /// Signed as release `version`, with minisign's own fields beside it; none with an empty `trusted`.
  std::string sign(std::string_view content, std::string_view version,
                   std::optional<std::string> trusted = std::nullopt) {
    // Every call reuses this name and overwrites the earlier package and signature; the returned
    // text is a copy, so signatures from earlier calls stay usable.
    const Path file = folder_ / "package";
    (void)own_files::write_file_atomically(file, content);
    // The text after -t is minisign's trusted comment, which the signature covers. Tabs separate
    // its fields, and the updater reads the release from the version field.
    run({"minisign", "-S", "-s", path_text(folder_ / "sec"), "-m", path_text(file), "-t",
         trusted.value_or(fmt::format("timestamp:1767000000\tfile:quilvane\tversion:{}\thashed", version))});
    return *read_file(folder_ / "package.minisig");
  }

  std::string public_key;

 private:
  // Returns void because ASSERT_* needs that. A failed assertion leaves only this function, so the
  // caller goes on with the test already marked as failed.
  void run(std::vector<std::string> command) {
    auto done = run_process(command, std::chrono::seconds(20));
    ASSERT_TRUE(done) << done.error().text();
    ASSERT_EQ(done->exit_code, 0) << done->standard_error;
  }

  Path folder_;
};

// The signature file's text is base64-encoded to fit in one JSON string. Nothing signs the
// manifest itself, so its version is only a claim.
std::string manifest(std::string_view version, std::string_view url, std::string_view signature) {
  std::string text;
  append_json(
      text,
      Json(JsonObject{
          {"version", version},
          {"platforms",
           JsonObject{{"linux-x86_64", JsonObject{{"url", url}, {"signature", base64_encode(signature)}}}}},
      }));
  return text;
}

// Member order matters. `home` must exist before the signer puts keys in it, and the two strings
// are declared before `server` so that they outlive it: its destructor joins the threads whose
// handler reads them.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest()
      : signer(home, "keys"), server([this](Exchange& exchange) {
          if (exchange.target == "/latest.json") {
            exchange.write(test::http_reply(200, manifest_text));
          } else if (exchange.target == "/package") {
            exchange.write(test::http_reply(200, package, "Content-Type: application/octet-stream\r\n"));
          } else {
            exchange.write(test::http_reply(404, ""));
          }
        }) {
    // The first address answers 404, so every successful check also shows that the updater moves
    // on to the next endpoint.
    config.endpoints = {server.url("/missing.json"), server.url("/latest.json")};
    config.public_key = signer.public_key;
    config.current_version = "3.20.3";
  }

  // Three outcomes: an error, success with an empty optional when nothing is newer, or the update.
  Result<std::optional<AvailableUpdate>, std::string> check() {
    return block_on(check_for_update(client, config));
  }

  test::TempHome home;
  Signer signer;
  std::string manifest_text;
  std::string package;
  TestServer server;
  HttpClient client{ClientConfig{}};
  UpdaterConfig config;
};

TEST_F(UpdaterTest, InstallsASignedReleaseAndReportsProgress) {
  package = std::string(300000, 'x');
  manifest_text = manifest("3.21.0", server.url("/package"), signer.sign(package, "3.21.0"));
  const auto update = check();
  ASSERT_TRUE(update) << update.error();
  ASSERT_TRUE(*update);
  EXPECT_EQ((*update)->version, "3.21.0");

  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  // The update is unwrapped twice, once from the result and once from the optional; both were
  // asserted above.
  const auto downloaded = block_on(download_update(
      client, config, **update, [&](auto done, auto total) { progress.emplace_back(done, total); }));
  ASSERT_TRUE(downloaded) << downloaded.error();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, package.size());
  // The total comes from the reply's Content-Length, so the last report must read 300000 of
  // 300000.
  EXPECT_EQ(progress.back().second, package.size());
  // Equal neighbours are allowed; progress may repeat a value but never go back.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);

  // The target already exists with other contents, so this shows a replacement and not just a
  // first write.
  const Path executable = home.write("bin/quilvane", "old program");
  ASSERT_TRUE(install_update(*downloaded, executable));
  EXPECT_EQ(home.read("bin/quilvane"), package);
}

TEST_F(UpdaterTest, RefusesATamperedPackageOrAForeignKey) {
  package = "the real program";
  const std::string signature = signer.sign(package, "4.0.0");
  manifest_text = manifest("4.0.0", server.url("/package"), signature);
  // The update found here keeps the manifest's signature, so changing `package` afterwards alters
  // the bytes without altering what they are checked against.
  const auto update = *check();
  ASSERT_TRUE(update);

  package = "the real program, changed";
  const auto tampered = block_on(download_update(client, config, *update, nullptr));
  ASSERT_FALSE(tampered);
  EXPECT_THAT(tampered.error(), ::testing::HasSubstr("signature"));

  package = "the real program";
  Signer other(home, "other-keys");
  // The package is the genuine one again, so the configured key is the only thing that differs,
  // and the error must say so instead of reporting a bad signature.
  config.public_key = other.public_key;
  EXPECT_THAT(block_on(download_update(client, config, *update, nullptr)).error(),
              ::testing::HasSubstr("another key"));
}

// The manifest is not signed: an older release, signed in its day, offered under a newer release's version,
// is refused, and so is one whose signature names no release or another one.
TEST_F(UpdaterTest, RefusesAnOlderSignedReleaseInANewerOnesName) {
  package = "an older program";
  // Each case pairs a trusted comment with a part of the expected refusal. In "file:version:4.0.0"
  // the word version belongs to the value of the file field, so a plain text search would wrongly
  // find a release there.
  const struct {
    std::string trusted;
    std::string refusal;
  } cases[] = {
      {"timestamp:1700000000\tfile:quilvane\tversion:3.19.0", "release 3.19.0, not the 4.0.0"},
      {"timestamp:1700000000\tfile:quilvane\thashed", "names no version"},
      {"file:version:4.0.0", "names no version"},
      {"version:3.20.3", "release 3.20.3, not the 4.0.0"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.trusted);
    // The signature itself is valid in every case, so only the release it names can cause the
    // refusal. The empty version is unused because a trusted comment is given.
    manifest_text = manifest("4.0.0", server.url("/package"), signer.sign(package, "", each.trusted));
    const auto update = *check();
    ASSERT_TRUE(update);
    const auto downloaded = block_on(download_update(client, config, *update, nullptr));
    ASSERT_FALSE(downloaded);
    EXPECT_THAT(downloaded.error(), ::testing::HasSubstr(each.refusal));
  }
  // Signed as the running release itself, named in a manifest as newer.
  config.current_version = "4.0.0";
  // The manifest claims 4.0.1, which passes the check against the running 4.0.0; the signed 4.0.0
  // is compared only at download.
  manifest_text = manifest("4.0.1", server.url("/package"), signer.sign(package, "4.0.0"));
  const auto same = *check();
  ASSERT_TRUE(same);
  EXPECT_THAT(block_on(download_update(client, config, *same, nullptr)).error(),
              ::testing::HasSubstr("release 4.0.0, not the 4.0.1"));
  // What the manifest and the signature agree on, newer than the running release, is taken.
  manifest_text = manifest("4.0.1", server.url("/package"), signer.sign(package, "4.0.1"));
  // The temporary result of check() lives until the end of the full expression, and block_on
  // finishes within it, so the reference stays valid.
  EXPECT_TRUE(block_on(download_update(client, config, **check(), nullptr)));
}

TEST_F(UpdaterTest, NothingNewerOrNothingConfigured) {
  // "x" is no signature, yet the check succeeds: with nothing newer on offer there is nothing to
  // verify.
  manifest_text = manifest("3.20.3", server.url("/package"), "x");
  EXPECT_FALSE(check().value());
  // A pre-release sorts below its release, so 3.20.3-beta.1 is older than the running 3.20.3.
  manifest_text = manifest("3.20.3-beta.1", server.url("/package"), "x");
  EXPECT_FALSE(check().value());

  config.endpoints.clear();
  EXPECT_THAT(check().error(), ::testing::HasSubstr("no update address"));
  // Plain http only to this machine, read as the request would be, never by the text's first letters.
  for (const char* plain : {"http://localhost.evil.example/latest.json", "http://localhost@evil.example/",
                            "http://127.0.0.1.evil.example/", "http://localhost\\@evil.example/"}) {
    // In each address the text starts like a local one while the host is another: a longer domain
    // name, or a name that follows user information before the @.
    config.endpoints = {plain};
    EXPECT_FALSE(check_updater_config(config)) << plain;
  }
  config.endpoints = {"http://2130706433:1/latest.json"};
  EXPECT_TRUE(check_updater_config(config));
  // A valid address again, so that the missing key is the only reason left to fail.
  config.endpoints = {server.url("/latest.json")};
  config.public_key = "";
  EXPECT_THAT(check().error(), ::testing::HasSubstr("no update signing key"));
}

TEST(Versions, CompareAsSemanticVersions) {
  const struct {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"3.20.3", "3.20.3", 0},
      {"3.20.10", "3.20.9", 1},
      {"v3.21.0", "3.20.3", 1},
      {"3.21.0-rc.1", "3.21.0", -1},
      {"3.21.0+build.5", "3.21.0", 0},
      {"3.9.0", "3.10.0", -1},
      // Pre-releases compare identifier by identifier: numbers as numbers, and below words.
      {"1.0.0-rc.9", "1.0.0-rc.10", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.11", "1.0.0-beta.2", 1},
      {"1.0.0-rc.1", "1.0.0-rc.1", 0},
  };
  // The comparison is exact, so compare_versions must return -1, 0 or 1 and not just a value of
  // the right sign. 3.20.10 against 3.20.9 gives 1 because 10 > 9 as numbers, while as text "10"
  // would come first.
  for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

}  // namespace
}  // namespace quilvane::net
