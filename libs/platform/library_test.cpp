/*
 * Tests SharedLibrary against the C library: a looked-up function runs, and a missing library or
 * symbol throws LibraryError whose message names the library and carries the loader's own text.
 */
#include "platform/library.hpp"

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform_library_test {

using platform::LibraryError;
using platform::SharedLibrary;
using testing::AllOf;
using testing::HasSubstr;

TEST(SharedLibrary, FunctionsOfAnOpenedLibraryAreCallable) {
  // glibc's soname, so these tests assume a Linux system with glibc.
  SharedLibrary libc("libc.so.6");
  // decltype(&std::strlen) is the function pointer type, so the result is called like strlen:
  // "virezov" has 7 characters.
  auto length = libc.function<decltype(&std::strlen)>("strlen");
  EXPECT_EQ(length("virezov"), 7u);
}

// Both failures name the library and carry the loader's reason.
TEST(SharedLibrary, FailuresAreErrorsNamingTheLibrary) {
  try {
    SharedLibrary missing("libvirezov-missing.so.9");
    FAIL() << "opened a missing library";
  } catch (const LibraryError& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("libvirezov-missing.so.9"), HasSubstr("cannot open shared object file")));
  }

  SharedLibrary libc("libc.so.6");
  try {
    libc.function<void (*)()>("virezov_no_such_function");
    FAIL() << "found a missing function";
  } catch (const LibraryError& e) {
    EXPECT_THAT(e.what(),
                AllOf(HasSubstr("libc.so.6"), HasSubstr("virezov_no_such_function"), HasSubstr("undefined symbol")));
  }
}

}  // namespace platform_library_test
