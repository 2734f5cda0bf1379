/*
 * Runs `virezov setup` as a child process over a fresh home and state folder whose manifests
 * folder holds four components. It checks the exact progress lines, the closing summary and the
 * file that the install step creates. A second run over the same folders checks that the probe now
 * finds what the first run installed.
 */
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace virezov_setup_test {

using testsupport::TempDir;

TEST(SetupCommand, InstallsInDependencyOrderAndSummarisesFailures) {
  TempDir home, state;
  auto put = [&](const std::string& file, const std::string& text) {
    testsupport::write_file(state / "manifests" / file, text);
  };
  // The marker is both app's probe path and the file its install touches: it is absent before the
  // first run, so app gets installed, and present after it.
  const std::string marker = (home / "installed").string();
  // "app" comes first in the folder but needs "base": base is installed first.
  put("1-app.json", R"({"id":"app","name":"Приложение","kind":"tool","depends_on":["base"],
      "probe":{"path":")" +
                        marker + R"("},
      "install":{"macos":{"cmd":"touch","args":[")" +
                        marker + R"("]},"cmd":{"cmd":"touch","args":[")" + marker + R"("]}}})");
  put("2-base.json", R"({"id":"base","name":"Основа","kind":"tool","probe":{"path":"/bin/sh"}})");
  put("3-broken.json", R"({"id":"broken","name":"Сломанное","kind":"tool","probe":{"command":{"cmd":"false"}},
      "install":{"macos":{"cmd":"false"},"cmd":{"cmd":"false"}}})");
  // This component is declared only for mode "recorder", and the run never prints its name.
  put("4-other.json",
      R"({"id":"other","name":"Чужое","kind":"tool","modes":["recorder"],"probe":{"command":{"cmd":"false"}}})");
  auto r = testsupport::run({testsupport::virezov(), "setup"},
                            {{"HOME", home.path().string()}, {"AMBREL_STATE_DIR", state.path().string()}});
  // A component that fails to install still leaves exit status 0; the failure shows only in the
  // summary.
  EXPECT_EQ(r.status, 0) << r.err;
  // Start order puts "base" before "app", whatever their order in the folder.
  EXPECT_NE(r.out.find("уже стоит: Основа\nставлю: Приложение…\n  готово\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ставлю: Сломанное…\n  не вышло: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Чужое"), std::string::npos) << r.out;
  EXPECT_TRUE(
      r.out.ends_with("\nне поставилось: Сломанное\n"
                      "остальное готово; `virezov status` покажет, чего не хватает\n"))
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(marker));

  // A second run finds everything that could be installed in place.
  auto again = testsupport::run({testsupport::virezov(), "setup"},
                                {{"HOME", home.path().string()}, {"AMBREL_STATE_DIR", state.path().string()}});
  EXPECT_NE(again.out.find("уже стоит: Приложение\n"), std::string::npos) << again.out;
}

}  // namespace virezov_setup_test
