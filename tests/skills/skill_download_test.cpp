#include "skills/skill_download.h"

#include <map>
#include <thread>

#include "model/vendor_hosts.h"
#include "net/servers.h"
#include "net/trust_roots.h"
#include "skill_test_home.h"

namespace quilvane::test {
namespace {

using SkillDownload = SkillTest;

TEST_F(SkillDownload, ADownloadThatOutlivesItsLimitEndsAndLeavesNoTemporaryFolder) {
  // Three seconds against a limit of one: the client has to give up while the server is still
  // silent.
  TestServer server([](Exchange&) { std::this_thread::sleep_for(std::chrono::seconds(3)); },
                    TestServer::Tls::Trusted);
  net::set_trust_roots_file(TestCertificates::get().authority);
  vendor_hosts::OAuthVendors hosts;
  hosts.github_web_origin = fmt::format("https://127.0.0.1:{}", server.port());
  vendor_hosts::set_oauth_vendors(hosts);
  const auto downloaded = download_repo({"acme", "tools", "dev", true}, {}, std::chrono::seconds(1));
  EXPECT_THAT(error_of(downloaded), testing::HasSubstr(R"("code":"DOWNLOAD_TIMEOUT")"));
  EXPECT_THAT(error_of(downloaded), testing::HasSubstr(R"("owner":"acme","name":"tools","timeout":"1")"));
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "tmp")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
  // An owner with a blank never reaches the network.
  EXPECT_THAT(error_of(download_repo({"ac me", "tools", "", true})), testing::HasSubstr("INVALID_REPO_REF"));
  // One request in all: the download that ran out of time did not go on to another branch, and the
  // bad owner was refused before a request was made.
  EXPECT_EQ(server.requests().size(), 1u);
  vendor_hosts::set_oauth_vendors({});
  net::set_trust_roots_file(std::nullopt);
}

TEST_F(SkillDownload, AnyFailureOfABranchGivesWayToTheNextAndTheLastIsTheAnswer) {
  const std::string archive = make_zip({{"tools-main/pdf/SKILL.md", "---\nname: pdf\n---\n"}});
  std::map<std::string, unsigned> statuses;
  TestServer server(
      [&](Exchange& exchange) {
        // Takes the branch from the last part of the target. The 5 stands for the slash and a
        // four-character ending: "/dev.zip" has 8 characters, and 8 - 5 leaves the 3 of "dev".
        const auto at = exchange.target.rfind('/');
        const std::string branch = exchange.target.substr(at + 1, exchange.target.size() - at - 5);
        // 299: an archive that does not unpack.
        const unsigned status = statuses.contains(branch) ? statuses[branch] : 404;
        exchange.write(http_reply(status == 299 ? 200 : status, status == 200 ? archive : "no",
                                  "Content-Type: application/zip\r\n"));
      },
      TestServer::Tls::Trusted);
  net::set_trust_roots_file(TestCertificates::get().authority);
  vendor_hosts::OAuthVendors hosts;
  hosts.github_web_origin = fmt::format("https://127.0.0.1:{}", server.port());
  vendor_hosts::set_oauth_vendors(hosts);
  for (const unsigned status : {403u, 429u, 500u, 299u}) {
    SCOPED_TRACE(status);
    // The handler reads this map by reference, so one server plays every case; it is changed
    // between downloads.
    statuses = {{"dev", status}, {"main", 200}};
    const auto downloaded = download_repo({"acme", "tools", "dev", true});
    ASSERT_TRUE(downloaded) << downloaded.error().text();
    // The caller asked for dev, and the answer has to name the branch that was really fetched.
    EXPECT_EQ(downloaded->branch, "main");
    // Every branch failed: master's 404, the last one tried, is the answer.
    statuses = {{"main", status}};
    EXPECT_THAT(error_of(download_repo({"acme", "tools", "main", true})),
                testing::HasSubstr(R"("status":"404")"));
  }
  vendor_hosts::set_oauth_vendors({});
  net::set_trust_roots_file(std::nullopt);
}

}  // namespace
}  // namespace quilvane::test
