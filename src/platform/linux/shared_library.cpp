#include "platform/shared_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include "base/app_error.h"

namespace quilvane {

Result<SharedLibrary> SharedLibrary::open(std::string_view name) {
  const std::string file(name);
  // Local, so that its names never stand in for another library's; bound now, so that a missing function
  // fails here and not in the middle of a call.
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* reason = dlerror();
    return fail(
        AppError::message(fmt::format("Cannot load {}: {}", file, reason ? reason : "unknown reason")));
  }
  return SharedLibrary(handle, file);
}

Result<void*> SharedLibrary::address(const char* symbol) const {
  dlerror();
  void* found = dlsym(handle_, symbol);
  if (!found) return fail(AppError::message(fmt::format("{} has no function {}", name_, symbol)));
  return found;
}

}  // namespace quilvane
