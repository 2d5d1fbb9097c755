/*
 * Plays a first and a second launch inside one process, both against a socket path under a
 * temporary home. The first acquire is given a callback that stores the argument lists it
 * receives; a later acquire on the same path sends its own arguments there and ends as HandedOver.
 * The last two tests speak to the path with raw socket calls, to leave a dead socket file behind
 * and to send something that is no argument list.
 */
#include "shell/gtk/single_instance.h"

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/temp_home.h"

namespace quilvane {
namespace {

using Args = std::vector<std::string>;

/// What the first instance was handed, waited for.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Args> got;

  // The lambda keeps a bare pointer to this object, so an Arrivals must outlive the instance it is
  // passed to. In the tests `first` is declared before `primary` and is therefore destroyed after
  // it.
  SingleInstance::Arrived callback() {
    return [this](Args args) {
      const std::lock_guard lock(mutex);
      got.push_back(std::move(args));
      changed.notify_all();
    };
  }
  // Returns a copy made under the lock. After ten seconds without enough arrivals it returns what
  // is there, so the caller's comparison fails instead of the test hanging.
  std::vector<Args> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= count; });
    return got;
  }
};

// False for a failed acquire too: the outcome is tested before the variant in it is read.
bool is_primary(const auto& outcome) {
  return outcome && std::holds_alternative<SingleInstance::Primary>(*outcome);
}

TEST(SingleInstanceTest, ASecondLaunchHandsItsArgumentsToTheFirstAndEnds) {
  test::TempHome home;
  const Path socket = single_instance_socket_path();
  EXPECT_TRUE(socket.string().starts_with(home.path().string()));
  Arrivals first;
  auto primary = SingleInstance::acquire(socket, {}, first.callback());
  ASSERT_TRUE(is_primary(primary));

  Arrivals unused;
  const Args args{"--silent", "quilvane://v1/import?resource=provider&name=A%20B", "ünï"};
  auto second = SingleInstance::acquire(socket, args, unused.callback());
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::holds_alternative<SingleInstance::HandedOver>(*second));
  EXPECT_EQ(first.wait_for(1), std::vector<Args>{args});

  // Once the first has ended, the next launch is the first again.
  primary->emplace<SingleInstance::HandedOver>();
  // The emplace above destroyed the Primary, and its end has to take the socket file with it.
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_TRUE(is_primary(SingleInstance::acquire(socket, {}, unused.callback())));
}

TEST(SingleInstanceTest, ASocketLeftByACrashedInstanceIsTakenOver) {
  test::TempHome home;
  const Path socket = single_instance_socket_path();
  // Bound and closed: the file is there, nobody listens.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  // Closing a Unix socket does not unlink its path, and a new bind to that path fails while the
  // file is there.
  ASSERT_TRUE(std::filesystem::exists(socket));

  Arrivals first;
  auto primary = SingleInstance::acquire(socket, {}, first.callback());
  ASSERT_TRUE(is_primary(primary));
  Arrivals unused;
  auto second = SingleInstance::acquire(socket, {"again"}, unused.callback());
  ASSERT_TRUE(second && std::holds_alternative<SingleInstance::HandedOver>(*second));
  EXPECT_EQ(first.wait_for(1), std::vector<Args>{{"again"}});
}

TEST(SingleInstanceTest, SomethingThatIsNotAnArgumentListIsIgnored) {
  test::TempHome home;
  const Path socket = single_instance_socket_path();
  Arrivals first;
  auto primary = SingleInstance::acquire(socket, {}, first.callback());
  ASSERT_TRUE(is_primary(primary));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Valid JSON, but an object: 16 characters and the newline make 17 bytes.
  ASSERT_EQ(::write(fd, "{\"not\":\"a list\"}\n", 17), 17);
  char answer[8];
  EXPECT_EQ(::read(fd, answer, sizeof answer), 0);  // closed without "ok"
  ::close(fd);
  // And the instance still serves the next launch.
  Arrivals unused;
  ASSERT_TRUE(SingleInstance::acquire(socket, {"next"}, unused.callback()));
  // Exactly one list, so the object sent before did not reach the callback.
  EXPECT_EQ(first.wait_for(1), std::vector<Args>{{"next"}});
}

}  // namespace
}  // namespace quilvane
