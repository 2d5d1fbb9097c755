// Stands in front of the C library's calls that change the disk, for the tests of the file layer: each one
// the layer makes can be seen, refused as a file system refuses it, or met by another program's write.
#include "file_calls.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace file_calls {

std::vector<std::pair<std::string, std::string>>* observed_syncs = nullptr;
std::string watched_target;
std::vector<std::string>* observed_changes = nullptr;
bool refuse_exchange = false;
std::function<void()> after_rename;
std::function<void()> before_rename;
bool refuse_links = false;
std::string name_watched;
int name_missing = 0;

namespace {

void observe_change(const char* call) {
  if (observed_changes) observed_changes->emplace_back(call);
}

template <typename Function>
Function real_call(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void look_for_name() {
  struct stat status{};
  if (!name_watched.empty() && lstat(name_watched.c_str(), &status) != 0) ++name_missing;
}

}  // namespace
}  // namespace file_calls

using namespace file_calls;

// Stand in front of the C library's calls that change the disk, so that a test can see each one the file
// layer makes.
extern "C" int rename(const char* from, const char* to) {
  observe_change("rename");
  if (before_rename) std::exchange(before_rename, {})();
  const int done = real_call<int (*)(const char*, const char*)>("rename")(from, to);
  look_for_name();
  if (after_rename) std::exchange(after_rename, {})();
  return done;
}
extern "C" int unlink(const char* path) {
  observe_change("unlink");
  const int done = real_call<int (*)(const char*)>("unlink")(path);
  look_for_name();
  return done;
}
extern "C" int link(const char* from, const char* to) {
  if (refuse_links) {
    errno = EPERM;
    return -1;
  }
  const int done = real_call<int (*)(const char*, const char*)>("link")(from, to);
  look_for_name();
  return done;
}
extern "C" int symlink(const char* target, const char* link) {
  observe_change("symlink");
  return real_call<int (*)(const char*, const char*)>("symlink")(target, link);
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned flags) {
  if (refuse_exchange && flags != 0) {
    errno = EINVAL;
    return -1;
  }
  return real_call<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(from_folder, from,
                                                                                       to_folder, to, flags);
}

// Stands in front of the C library's fsync, so that a test can see what is made durable and when.
extern "C" int fsync(int descriptor) {
  static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  observe_change("fsync");
  if (observed_syncs) {
    char synced[4096] = "";
    const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
    const ssize_t size = readlink(link.c_str(), synced, sizeof synced - 1);
    synced[std::max<ssize_t>(size, 0)] = '\0';
    observed_syncs->emplace_back(synced, quilvane::read_file(watched_target).value_or("<missing>"));
  }
  return real(descriptor);
}
