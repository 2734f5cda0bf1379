// Shared libraries opened on first use rather than at start: a command that
// needs no HTTP, LAN beacon, mail or calendar zones never maps libcurl's, the
// DNS-SD library's, GMime's or libical's dependency trees.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// The library could not be opened, or lacks a function we call.
class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A library opened for the life of the process (never closed: other threads
// may still be inside it while the process exits). Open it once, from a
// function-local static, and look up every function there, so that later calls
// cannot fail.
class SharedLibrary {
 public:
  // Opens `soname` with every symbol bound now; throws LibraryError naming it.
  explicit SharedLibrary(std::string soname);

  // The function `name` as a pointer of type F; throws LibraryError.
  template <class F>
  F function(const char* name) const {
    return reinterpret_cast<F>(address(name));
  }

  const std::string& soname() const { return soname_; }

 private:
  void* address(const char* name) const;
  std::string soname_;
  void* handle_;
};

}  // namespace platform
