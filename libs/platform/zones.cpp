#include "platform/zones.hpp"

#include <mutex>
#include <string>

#include <libical/ical.h>

#include "platform/library.hpp"

namespace platform::zones {

struct Named {};  // stands for libical's icaltimezone, never defined beyond this

namespace {

#if defined(__APPLE__)
constexpr const char* kSoname = "libical.3.dylib";
#else
constexpr const char* kSoname = "libical.so.3";
#endif

#define VIREZOV_ICAL_FN(name) decltype(&::name) name = lib.function<decltype(&::name)>(#name)
struct Api {
  SharedLibrary lib{kSoname};
  VIREZOV_ICAL_FN(icaltimezone_get_builtin_timezone);
  VIREZOV_ICAL_FN(icaltimezone_get_utc_timezone);
  VIREZOV_ICAL_FN(icaltimezone_get_utc_offset_of_utc_time);
  VIREZOV_ICAL_FN(icaltime_from_timet_with_zone);
};
#undef VIREZOV_ICAL_FN

// The zone cache is grown by lookups of offsets as well as of names.
std::mutex& guard() {
  static std::mutex m;
  return m;
}

const Api* api() {
  try {
    static const Api loaded;
    return &loaded;
  } catch (const LibraryError&) {
    // Without the library no name is known: callers read such times as local.
    return nullptr;
  }
}

// 0001-01-01 and 9999-12-31 23:59:59 UTC.
constexpr std::int64_t kFirst = -62135596800;
constexpr std::int64_t kLast = 253402300799;

// A name of the database's form ("Europe/Berlin", "Etc/GMT+3"): libical
// reads a name it does not know as a file under the zone folder, so a name
// from outside input must not be able to leave that folder.
bool zone_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  std::size_t start = 0;
  for (;;) {
    auto end = name.find('/', start);
    auto part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part[0] == '.' || part[0] == '-') return false;
    for (char c : part)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            c == '+' || c == '.'))
        return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

}  // namespace

const Named* find(std::string_view name) {
  const Api* ical = api();
  if (!ical || !zone_name(name)) return nullptr;
  const std::string text(name);
  std::lock_guard g(guard());
  return reinterpret_cast<const Named*>(ical->icaltimezone_get_builtin_timezone(text.c_str()));
}

std::optional<long> offset_at(const Named& zone, std::int64_t epoch) {
  const Api* ical = api();
  if (!ical || epoch < kFirst || epoch > kLast) return std::nullopt;
  std::lock_guard g(guard());
  icaltimetype at = ical->icaltime_from_timet_with_zone(static_cast<time_t>(epoch), 0,
                                                        ical->icaltimezone_get_utc_timezone());
  int daylight = 0;
  auto* z = reinterpret_cast<icaltimezone*>(const_cast<Named*>(&zone));
  return ical->icaltimezone_get_utc_offset_of_utc_time(z, &at, &daylight);
}

}  // namespace platform::zones
