#include "platform/allocator.hpp"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "platform/env.hpp"
#include "platform/exe.hpp"

extern char** environ;

namespace platform {

#if defined(__linux__) && defined(__GLIBC__)

namespace {

constexpr const char* kTunables = "GLIBC_TUNABLES";
// Set only for the program started again: "+" and the caller's GLIBC_TUNABLES,
// or "-" when the caller had none.
constexpr const char* kCallers = "VIREZOV_CALLERS_GLIBC_TUNABLES";
constexpr std::string_view kCacheSize = "glibc.malloc.tcache_count=";

bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

}  // namespace

void without_thread_caches(char** argv) {
  if (auto callers = env(kCallers)) {
    if (callers->starts_with('+')) ::setenv(kTunables, callers->c_str() + 1, 1);
    else ::unsetenv(kTunables);
    ::unsetenv(kCallers);
    return;
  }
  const auto tunables = env(kTunables);
  if (tunables && tunables->find(kCacheSize) != std::string::npos) return;
  std::string program;
  try {
    program = executable_path().string();
  } catch (const std::system_error&) {
    return;  // nowhere to start again from: the daemon runs with the caches
  }
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    if (!named(*e, kTunables) && !named(*e, kCallers)) vars.emplace_back(*e);
  }
  vars.push_back(std::string(kTunables) + "=" + (tunables && !tunables->empty() ? *tunables + ":" : "") +
                 std::string(kCacheSize) + "0");
  vars.push_back(std::string(kCallers) + "=" + (tunables ? "+" + *tunables : "-"));
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  ::execve(program.c_str(), argv, envp.data());
  // Only a failed start returns here; the daemon then runs with the caches.
}

#else

void without_thread_caches(char**) {}

#endif

}  // namespace platform
