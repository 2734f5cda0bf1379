// `virezov reel --образец`: the sample scenario on standard output, whatever
// else the command line holds; no scenario file is read.
#include <filesystem>

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace virezov_sample_test {

using testsupport::TempDir;

TEST(SampleCommand, PrintsTheSampleAndReadsNoFile) {
  const std::string sample = testsupport::read_file(std::filesystem::path(VIREZOV_SOURCE_DIR) /
                                                    "libs/zizada_vazuvora/scenario/testdata/sample.json");
  TempDir home, state, data;
  // ambrel.json points data_dir at a folder of its own, so anything the command read or wrote
  // there would show.
  testsupport::write_file(state / "ambrel.json", R"({"data_dir": ")" + data.path().string() + R"("})");
  const std::filesystem::path broken = data / "broken.json";
  testsupport::write_file(broken, "{ not a scenario");
  // The tails are: nothing; a missing scenario; a broken one with --manual; and a broken one after
  // --world with --auto. None of them may change the output or the status.
  const std::vector<std::string> tails[] = {
      {},
      {(data / "missing.json").string()},
      {broken.string(), "--manual"},
      {"--world", "Дача", broken.string(), "--auto"},
  };
  for (const auto& tail : tails) {
    std::vector<std::string> argv = {testsupport::virezov(), "reel", "--образец"};
    argv.insert(argv.end(), tail.begin(), tail.end());
    auto r = testsupport::run(argv, {{"HOME", home.path().string()}, {"AMBREL_STATE_DIR", state.path().string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    // The sample file's text plus exactly one newline, byte for byte, whatever the tail.
    EXPECT_EQ(r.out, sample + "\n");
    EXPECT_EQ(r.err, "");
  }
  // The broken file is left as written and no video folder appears under data_dir, so the run left
  // no trace in the data folder.
  EXPECT_EQ(testsupport::read_file(broken), "{ not a scenario");
  EXPECT_FALSE(std::filesystem::exists(data / "video"));
}

}  // namespace virezov_sample_test
