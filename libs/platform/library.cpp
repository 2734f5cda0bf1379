#include "platform/library.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace platform {

namespace {

// dlerror() is per thread, but the text it returns may be overwritten by
// another dl call on the same thread: it is copied at once.
std::string last_error() {
  const char* text = ::dlerror();
  return text ? text : "неизвестная ошибка";
}

}  // namespace

SharedLibrary::SharedLibrary(std::string soname) : soname_(std::move(soname)) {
  handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw LibraryError(fmt::format("не удалось загрузить библиотеку {}: {}", soname_, last_error()));
}

void* SharedLibrary::address(const char* name) const {
  ::dlerror();  // clears an earlier error, so a null symbol can be told from a failure
  void* found = ::dlsym(handle_, name);
  if (!found) throw LibraryError(fmt::format("в библиотеке {} нет функции {}: {}", soname_, name, last_error()));
  return found;
}

}  // namespace platform
