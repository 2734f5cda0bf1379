// The viewer's button data, the silent viewer and the recording one of the tests.
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "fakes/viewer.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace shoot_viewer_test {

using namespace zizada_vazuvora::shoot;

TEST(Viewer, ButtonData) {
  EXPECT_EQ(кнопка("0a1b2c3d", 7, "re2"), "reel:0a1b2c3d:7:re2");
  EXPECT_EQ(кнопка("h0a1b2c", 0, "ok"), "reel:h0a1b2c:0:ok");
  // As both answer sides read a press: the id, the question and the whole
  // rest as the choice; only a question that does not read refuses the data.
  const struct {
    std::string data;
    std::optional<Нажатие> pressed;
  } cases[] = {
      {"reel:0a1b2c3d:7:re2", Нажатие{"0a1b2c3d", 7, "re2"}},
      {"reel:h0a1b2c:12:x:y:z", Нажатие{"h0a1b2c", 12, "x:y:z"}},  // the code keeps its colons
      {"reel:0a1b2c3d:7:", Нажатие{"0a1b2c3d", 7, ""}},
      {"reel:0a1b2c3d:7", Нажатие{"0a1b2c3d", 7, ""}},  // a missing choice is empty
      {"reel::7:ok", Нажатие{"", 7, "ok"}},             // an empty id names no shoot
      {"  callback_data: reel:0a1b2c3d:+7: re2 \n", Нажатие{"0a1b2c3d", 7, "re2"}},
      {"callback_data:callback_data:reel:reel:h0a1b2c:1:ok", Нажатие{"h0a1b2c", 1, "ok"}},
      {"reel:0a1b2c3d:4294967295:ok", Нажатие{"0a1b2c3d", 4294967295u, "ok"}},
      {"reel:0a1b2c3d:x7:ok", std::nullopt},
      {"reel:0a1b2c3d: 7:ok", std::nullopt},
      {"reel:0a1b2c3d:-7:ok", std::nullopt},
      {"reel:0a1b2c3d:++7:ok", std::nullopt},
      {"reel:0a1b2c3d:4294967296:ok", std::nullopt},
      {"reel:0a1b2c3d", std::nullopt},
      {"cast:0a1b2c3d:7:ok", std::nullopt},  // the question would be 0a1b2c3d
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(нажатие(c.data), c.pressed) << c.data;
  const std::string made = кнопка("0a1b2c3d", 3, "a:b");
  EXPECT_EQ(нажатие(made), (Нажатие{"0a1b2c3d", 3, "a:b"}));
  // What a refusal names: the data without its prefixes, inner blanks kept.
  EXPECT_EQ(без_приставок("callback_data:callback_data: \treel:reel:h1a2b3c4:x:ok\n"), "h1a2b3c4:x:ok");
  EXPECT_EQ(без_приставок(" reel: h1a2b3c4"), " h1a2b3c4");
}

void show_everything(Зритель& viewer) {
  viewer.сказать("привет");
  viewer.спросить("снимать?", {{{"да", "reel:0a1b2c3d:1:g"}, {"нет", "reel:0a1b2c3d:1:x"}}});
  viewer.картинки("варианты", {"/нет/такого/1.jpg", "/нет/такого/2.jpg"});
  viewer.клип("дубль", "/нет/такого.mp4", {});
  viewer.ролик("готово", "/нет/такого.mp4");
}

TEST(Viewer, TheSilentOneNeverFails) {
  Молчун silent;
  EXPECT_NO_THROW(show_everything(silent));
}

TEST(Viewer, TheRecordingOneRefusesWhatItIsTold) {
  fakes::Viewer viewer;
  viewer.refuse("картинки", "телеграм ответил 400: плохо");
  try {
    show_everything(viewer);
    ADD_FAILURE() << "not refused";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "телеграм ответил 400: плохо");
  }
  EXPECT_EQ(viewer.ops(), (std::vector<std::string>{"сказать", "спросить", "картинки"}));
  EXPECT_TRUE(viewer.calls()[2].refused);
  EXPECT_EQ(viewer.calls()[2].files.size(), 2u);
  viewer.accept("картинки");
  EXPECT_NO_THROW(show_everything(viewer));
  EXPECT_EQ(viewer.calls().size(), 8u);
}

}  // namespace shoot_viewer_test
