/*
 * Opens the C library by name and calls a function looked up in it, then checks that a missing
 * library and a missing function each give an error naming what was sought.
 */
#include "platform/shared_library.h"

#include <cstring>

#include "support/expect.h"

namespace quilvane::test {
namespace {

TEST(SharedLibrary, AFunctionFoundIsTheLibrarysOwn) {
  const SharedLibrary libc = must(SharedLibrary::open("libc.so.6"));
  // Takes its type from the declaration of strlen, so the call below has the right signature.
  decltype(&std::strlen) length = nullptr;
  must(libc.find(length, "strlen"));
  EXPECT_EQ(length("seven ch"), 8u);
}

TEST(SharedLibrary, WhatCannotBeFoundIsNamedInTheError) {
  EXPECT_THAT(
      error_of(SharedLibrary::open("libquilvane-absent.so.1")),
      testing::AllOf(testing::HasSubstr("libquilvane-absent.so.1"), testing::HasSubstr("Cannot load")));
  const SharedLibrary libc = must(SharedLibrary::open("libc.so.6"));
  void (*absent)() = nullptr;
  EXPECT_THAT(
      error_of(libc.find(absent, "quilvane_absent_function")),
      testing::AllOf(testing::HasSubstr("libc.so.6"), testing::HasSubstr("quilvane_absent_function")));
  // A failed lookup leaves the caller's pointer null.
  EXPECT_EQ(absent, nullptr);
}

}  // namespace
}  // namespace quilvane::test
