#include "skills/skill_download.h"

#include <thread>

#include "model/vendor_hosts.h"
#include "net/servers.h"
#include "net/trust_roots.h"
#include "skill_test_home.h"

namespace quilvane::test {
namespace {

using SkillDownload = SkillTest;

TEST_F(SkillDownload, ADownloadThatOutlivesItsLimitEndsAndLeavesNoTemporaryFolder) {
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
  EXPECT_EQ(server.requests().size(), 1u);
  vendor_hosts::set_oauth_vendors({});
  net::set_trust_roots_file(std::nullopt);
}

}  // namespace
}  // namespace quilvane::test
