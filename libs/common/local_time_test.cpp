#include "common/local_time.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace common::local_time {
namespace common_local_time_test {

using testsupport::EnvGuard;
using i64 = std::int64_t;
constexpr Rule kStrict{};
constexpr Rule kShifted{Skipped::shifted, Twice::earlier};
constexpr Rule kChange{Skipped::change, Twice::earlier};

TEST(LocalTime, WallCountsDaysOfTheProlepticCalendar) {
  EXPECT_EQ(wall(1970, 1, 1), 0);
  EXPECT_EQ(wall(1969, 12, 31, 23, 59, 59), -1);
  EXPECT_EQ(wall(2000, 3, 1), 951'868'800);  // after a leap day of a year divisible by 400
  EXPECT_EQ(wall(2024, 3, 10, 2, 30), 1'710'037'800);
  EXPECT_EQ(wall(1, 1, 1), -62'135'596'800);
}

// New York moves its clock from 02:00 to 03:00 on 10 March 2024 and from
// 02:00 back to 01:00 on 3 November 2024; Moscow keeps UTC+3 all year. The
// zone is changed between cases without anything but TZ: each call reads it.
TEST(LocalTime, ReadingsAroundTheClockChanges) {
  struct Case {
    const char* tz;
    i64 epoch;
    Reading local;
  };
  const Case cases[] = {
      {"America/New_York", 1'710'053'999, {2024, 3, 10, 1, 59, 59, -18'000}},  // last second of winter time
      {"America/New_York", 1'710'054'000, {2024, 3, 10, 3, 0, 0, -14'400}},
      {"America/New_York", 1'730'611'800, {2024, 11, 3, 1, 30, 0, -14'400}},  // 01:30 the first time
      {"America/New_York", 1'730'615'400, {2024, 11, 3, 1, 30, 0, -18'000}},  // and an hour later again
      {"Europe/Moscow", 1'710'054'000, {2024, 3, 10, 10, 0, 0, 10'800}},
      {"Europe/Moscow", 1'730'615'400, {2024, 11, 3, 9, 30, 0, 10'800}},
      {"UTC", -1, {1969, 12, 31, 23, 59, 59, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.epoch));
    EnvGuard tz("TZ", c.tz);
    EXPECT_EQ(reading(c.epoch), c.local);
    EXPECT_EQ(offset_at(c.epoch), c.local.offset);
  }
}

TEST(LocalTime, InstantsOfWallClockTimesOnTheChangeDays) {
  struct Case {
    const char* what;
    const char* tz;
    i64 wall;
    std::optional<i64> strict, shifted, change;
  };
  const std::optional<i64> none;
  const Case cases[] = {
      {"before the spring change", "America/New_York", wall(2024, 3, 10, 1, 59, 59), 1'710'053'999, 1'710'053'999,
       1'710'053'999},
      {"skipped: read with winter time, or the change itself", "America/New_York", wall(2024, 3, 10, 2, 30), none,
       1'710'055'800, 1'710'054'000},
      {"the change's first second", "America/New_York", wall(2024, 3, 10, 3, 0), 1'710'054'000, 1'710'054'000,
       1'710'054'000},
      {"after the spring change", "America/New_York", wall(2024, 3, 10, 3, 30), 1'710'055'800, 1'710'055'800,
       1'710'055'800},
      {"before the autumn change", "America/New_York", wall(2024, 11, 3, 0, 59, 59), 1'730'609'999, 1'730'609'999,
       1'730'609'999},
      {"twice: the earlier", "America/New_York", wall(2024, 11, 3, 1, 30), none, 1'730'611'800, 1'730'611'800},
      {"after the autumn change", "America/New_York", wall(2024, 11, 3, 2, 0), 1'730'617'200, 1'730'617'200,
       1'730'617'200},
      {"no change in spring", "Europe/Moscow", wall(2024, 3, 10, 2, 30), 1'710'027'000, 1'710'027'000, 1'710'027'000},
      {"no change in autumn", "Europe/Moscow", wall(2024, 11, 3, 1, 30), 1'730'586'600, 1'730'586'600, 1'730'586'600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + ": " + c.what);
    EnvGuard tz("TZ", c.tz);
    EXPECT_EQ(instant(c.wall), c.strict);
    EXPECT_EQ(instant(c.wall, kShifted), c.shifted);
    EXPECT_EQ(instant(c.wall, kChange), c.change);
    // A time that happens once reads back as itself.
    if (c.strict) {
      auto back = reading(*c.strict);
      ASSERT_TRUE(back);
      EXPECT_EQ(wall(back->year, back->month, back->day, back->hour, back->minute, back->second), c.wall);
    }
  }
}

TEST(LocalTime, AZoneGivenByItsOffsets) {
  // UTC-3, then from `jump` on UTC-2: 00:00 to 01:00 of the wall clock is skipped.
  const i64 midnight = wall(2024, 2, 1);
  const i64 jump = midnight + 3 * 3600;
  const OffsetAt zone = [&](i64 t) -> std::optional<long> { return t < jump ? -3 * 3600 : -2 * 3600; };
  EXPECT_EQ(instant(midnight, kStrict, zone), std::nullopt);
  EXPECT_EQ(instant(midnight, kShifted, zone), jump);
  EXPECT_EQ(instant(midnight + 1800, kShifted, zone), jump + 1800);
  EXPECT_EQ(instant(midnight + 1800, kChange, zone), jump);
  EXPECT_EQ(instant(midnight + 3600, kStrict, zone), jump);

  // A zone that cannot place the instants gives none, whatever the rule.
  const OffsetAt nowhere = [](i64) -> std::optional<long> { return std::nullopt; };
  for (const Rule& rule : {kStrict, kShifted, kChange}) EXPECT_EQ(instant(midnight, rule, nowhere), std::nullopt);
}

}  // namespace common_local_time_test
}  // namespace common::local_time
