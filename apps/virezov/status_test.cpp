/*
 * Runs `virezov status` as a child process over manifests written into a temporary state folder
 * and checks its exact output. For a manifest that does not parse, it checks for exit status 1
 * with the reader's error alone on standard error.
 */
#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace virezov_status_test {

using testsupport::TempDir;

void manifest(const TempDir& state, const std::string& file, const std::string& text) {
  testsupport::write_file(state / "manifests" / file, text);
}

TEST(StatusCommand, OneLinePerComponentWithExplainLines) {
  TempDir home, state;
  manifest(state, "a.json", R"({"id":"a-tool","name":"A","kind":"tool","probe":{"path":"/bin/sh"}})");
  // Its probe fails, so it is not installed; the line printed under it is not the manifest's
  // explain text.
  manifest(state, "b.json",
           R"({"id":"b-service-with-a-long-id","name":"B","kind":"service","explain":"B нужен для примера",
               "probe":{"command":{"cmd":"false"}},"start":{"cmd":"sleep","args":["100"]},"depends_on":["a-tool"]})");
  manifest(state, "c.json", R"({"id":"c","name":"C","kind":"service","start":{"cmd":"sleep","args":["100"]}})");
  auto r = testsupport::run({testsupport::virezov(), "status"},
                            {{"HOME", home.path().string()}, {"AMBREL_STATE_DIR", state.path().string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  // Ids are padded to 16 columns plus a space, and a longer id runs on with one space. The state
  // column is padded by characters, not bytes, so both Cyrillic states fill 15 columns.
  EXPECT_EQ(r.out,
            "a-tool           установлен     Ready\n"
            "b-service-with-a-long-id НЕ установлен  NotInstalled\n"
            "    B не установлен на этой машине\n"
            "c                установлен     Stopped\n");
}

TEST(StatusCommand, BrokenManifestFolderIsTheErrorReport) {
  TempDir home, state;
  manifest(state, "a.json", R"({"id":"a","name":"A"})");
  auto r = testsupport::run({testsupport::virezov(), "status"},
                            {{"HOME", home.path().string()}, {"AMBREL_STATE_DIR", state.path().string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The manifest reader's error as it is, with nothing wrapped around it.
  EXPECT_EQ(r.err, "Error: манифест " + (state / "manifests" / "a.json").string() +
                       " не разобрать: missing field `kind` at line 1 column 21\n")
      << r.err;
}

}  // namespace virezov_status_test
