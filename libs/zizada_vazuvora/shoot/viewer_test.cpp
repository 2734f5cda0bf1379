// The viewer's button data, the silent viewer and the recording one of the tests.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "fakes/viewer.hpp"
#include "zizada_vazuvora/shoot/viewer.hpp"

namespace {

using namespace zizada_vazuvora::shoot;

TEST(Viewer, ButtonData) {
  EXPECT_EQ(кнопка("0a1b2c3d", 7, "re2"), "reel:0a1b2c3d:7:re2");
  EXPECT_EQ(кнопка("h0a1b2c", 0, "ok"), "reel:h0a1b2c:0:ok");
  const struct {
    std::string data;
    std::optional<Нажатие> pressed;
  } cases[] = {
      {"reel:0a1b2c3d:7:re2", Нажатие{"0a1b2c3d", 7, "re2"}},
      {"reel:h0a1b2c:12:x:y:z", Нажатие{"h0a1b2c", 12, "x:y:z"}},  // the code keeps its colons
      {"reel:0a1b2c3d:7:", Нажатие{"0a1b2c3d", 7, ""}},
      {"reel:0a1b2c3d:7", std::nullopt},
      {"reel:0a1b2c3d:x7:ok", std::nullopt},
      {"reel::7:ok", std::nullopt},
      {"cast:0a1b2c3d:7:ok", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(нажатие(c.data), c.pressed) << c.data;
  EXPECT_EQ(нажатие(кнопка("0a1b2c3d", 3, "a:b")), (Нажатие{"0a1b2c3d", 3, "a:b"}));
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

}  // namespace
