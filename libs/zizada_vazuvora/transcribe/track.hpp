// Which side of a meeting a recording track carries. The value is one byte on
// the recorder's side of the link, so the numbers are fixed.
#pragma once

#include <cstdint>

namespace ambrel_recorder::session {

enum class Track : std::uint8_t {
  Others = 0,      // the other participants
  Microphone = 1,  // the owner's microphone
};

}  // namespace ambrel_recorder::session
