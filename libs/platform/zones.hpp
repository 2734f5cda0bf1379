// Offsets of the named zones of the time-zone database ("Europe/Berlin"),
// read through libical, which is opened on first use. Only offsets are taken
// from it: reading and expanding calendars is ours.
//
// Thread-safe: libical's zone cache is filled lazily, so every call into it is
// serialised here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::zones {

// A zone of the database; owned by the library's cache for the life of the
// process.
struct Named;

// The zone with this name, or null when the database has none or the library
// cannot be opened.
const Named* find(std::string_view name);

// The zone's offset from UTC in seconds at the instant (seconds since the
// epoch), or std::nullopt for an instant outside the years 1 to 9999.
std::optional<long> offset_at(const Named& zone, std::int64_t epoch);

}  // namespace platform::zones
