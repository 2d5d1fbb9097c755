/*
 * Checks that secrets kept under a temporary home survive a round trip through the store's JSON
 * file, and that failures come back as errors. The home is made before the store is used, so the
 * file lands below it. The last test asks for the system's store instead and points it at a bus
 * that does not exist.
 */
#include "platform/secrets.h"

#include <cstdlib>

#include <sys/stat.h>

#include "support/expect.h"
#include "support/temp_home.h"

namespace quilvane::test {
namespace {

TEST(Secrets, TestHomeKeepsThemInAnOwnerOnlyFile) {
  const TempHome home;
  SecretStore& secrets = secret_store();
  EXPECT_EQ(must(secrets.read("webdav")), std::nullopt);
  // The quote and the newline must be escaped in JSON, so a plain value would prove less.
  must(secrets.store("webdav", "p\"w\n"));
  must(secrets.store("s3", "k"));
  EXPECT_EQ(must(secrets.read("webdav")), "p\"w\n");

  struct stat status{};
  ASSERT_EQ(stat((home / ".quilvane/secrets.json").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600);

  must(secrets.remove("webdav"));
  must(secrets.remove("webdav"));
  EXPECT_EQ(must(secrets.read("webdav")), std::nullopt);
  EXPECT_EQ(must(secrets.read("s3")), "k");
}

TEST(Secrets, ADamagedFileIsAnErrorNotAnEmptyStore) {
  const TempHome home;
  home.write(".quilvane/secrets.json", "{");
  EXPECT_FALSE(secret_store().read("webdav"));
  EXPECT_FALSE(secret_store().store("webdav", "x"));
  // The refused write leaves the damaged bytes as they were.
  EXPECT_EQ(home.read(".quilvane/secrets.json"), "{");
}

TEST(Secrets, WithoutASessionBusTheSystemStoreFailsClearly) {
  const TempHome home;
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because the setenv below can invalidate what getenv returned.
  const std::string bus = saved ? saved : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quilvane-test-bus", 1);
  const auto secrets = make_system_secret_store();
  const Result<> stored = secrets->store("webdav", "x");
  EXPECT_THAT(error_of(stored), testing::HasSubstr("Secret Service"));
  EXPECT_FALSE(secrets->read("webdav"));
  if (saved)
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace quilvane::test
