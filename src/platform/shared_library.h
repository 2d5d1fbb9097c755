// Libraries the program opens when it first needs them, rather than the loader at its start.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace quilvane {

/// A shared library opened on first use. A library that a run may never need (outbound HTTP's, the
/// keyring's, ZIP's) then costs nothing at rest: neither its pages nor those of the libraries it pulls in.
/// What is opened stays open for the program's life.
class SharedLibrary {
 public:
  /// Opens the library by the file name the loader looks for (`libcurl.so.4`). Fails with the loader's
  /// reason, naming the library.
  static Result<SharedLibrary> open(std::string_view name);

  /// Points `function` at the library's function of that name (or at one of the libraries it pulled in).
  template <typename Function>
  Result<> find(Function*& function, const char* symbol) const {
    function = reinterpret_cast<Function*>(TRY(address(symbol)));
    return {};
  }

 private:
  SharedLibrary(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  Result<void*> address(const char* symbol) const;

  void* handle_;
  std::string name_;
};

}  // namespace quilvane
