// Downloads of generated results from the fake fal queue's files: the
// temporary, the refused addresses and redirects, the size cap, memory.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "dedivu_duze/settings/net.hpp"
#include "dedivu_duze/spending/fal_queue.hpp"
#include "fakes/fal_queue.hpp"
#include "support/heap_peak.hpp"
#include "support/testsupport.hpp"
#include "zizada_vazuvora/shoot/video/download.hpp"
#include "zizada_vazuvora/shoot/video/error.hpp"

namespace video_download_test {

using namespace zizada_vazuvora;
using namespace testsupport;
using namespace std::chrono_literals;
namespace net = dedivu_duze::net;

// Each test gets a fresh temporary folder, an Http whose state file lives in it, and a fake fal
// queue. The queue's base is the fake's endpoint, so only the fake's origin counts as the queue's
// own for plain http.
class Download : public testing::Test {
 protected:
  // A blocking client with a 120 s time-out, long enough for the throttled stream and the 200 MiB
  // body.
  net::Client client() { return http.blocking(120s); }
  // Runs a download that must fail and returns its Error; a download that succeeds fails the test,
  // and a placeholder Other error is returned.
  video::Error failure(const std::string& url, const fs::path& target, std::uint64_t limit = video::kDownloadLimit) {
    auto c = client();
    try {
      video::download(c, queue, url, target, limit);
    } catch (const video::Error& e) {
      return e;
    }
    ADD_FAILURE() << url << " was downloaded";
    return video::Error::other("");
  }

  TempDir dir;
  net::Http http{std::nullopt, dir / "ambrel.json"};
  fakes::FalQueue fake;
  // The queue whose results these are: only its origin is fetched over plain http.
  dedivu_duze::fal::Queue queue{.base = fake.endpoint()};
  fs::path shoot = dir / "video/кот";
};

TEST(DownloadPart, TheTemporaryKeepsTheExtension) {
  const struct {
    fs::path target, part;
  } cases[] = {
      {"дубли/03.mp4", "дубли/03.mp4.часть"},
      {"опоры/01-в1.jpg", "опоры/01-в1.jpg.часть"},
      {"x", "x.tmp.часть"},
      {"a.b/x", "a.b/x.tmp.часть"},
  };
  for (const auto& c : cases) EXPECT_EQ(video::part_of(c.target), c.part) << c.target;
}

TEST_F(Download, TheBodyGoesThroughThePartFileAndNoKeyGoesWithIt) {
  fake.stream("clip.mp4", 4 << 20);
  // The throttle keeps the transfer running long enough for the poll to see the part file while
  // the target does not exist yet.
  fake.throttle(8 << 20);
  const fs::path target = shoot / "дубли/03.mp4";
  std::thread fetch([&] {
    auto c = client();
    video::download(c, queue, fake.endpoint() + "/files/clip.mp4", target);
  });
  EXPECT_TRUE(eventually([&] { return fs::exists(shoot / "дубли/03.mp4.часть"); }));
  EXPECT_FALSE(fs::exists(target));
  fetch.join();
  EXPECT_EQ(fs::file_size(target), 4u << 20);
  EXPECT_FALSE(fs::exists(shoot / "дубли/03.mp4.часть"));
  // Every request the fake received must have carried an empty authorization header.
  for (const auto& call : fake.calls()) EXPECT_EQ(call.authorization, "") << call.path;
}

TEST_F(Download, RefusedAddressesAndFailuresLeaveNothing) {
  fake.file("a.jpg", std::string(2000, 'j'));
  fake.redirect("to-file.jpg", "file:///etc/hostname");
  fake.redirect("to-lan.jpg", "http://10.0.0.1/a.jpg");
  // A relative redirect on the fake's own origin; it is used both for the cap behind a redirect
  // and for the redirect that is followed at the end.
  fake.redirect("to-a.jpg", "/files/a.jpg");
  const struct {
    const char* why;
    std::string url;
    std::uint64_t limit;
    std::string says;
  } cases[] = {
      {"missing", fake.endpoint() + "/files/none.jpg", video::kDownloadLimit, "HTTP 404"},
      {"a local file", "file:///etc/hostname", video::kDownloadLimit, "не https"},
      {"plain http elsewhere", "http://example.com/a.jpg", video::kDownloadLimit, "не https"},
      {"a redirect to a local file", fake.endpoint() + "/files/to-file.jpg", video::kDownloadLimit, "не https"},
      {"a redirect to plain http elsewhere", fake.endpoint() + "/files/to-lan.jpg", video::kDownloadLimit, "не https"},
      {"another port of this machine", "http://127.0.0.1:1/a.jpg", video::kDownloadLimit, "не https"},
      {"over the cap", fake.endpoint() + "/files/a.jpg", 1000, "1000 байт"},
      {"over the cap behind a redirect", fake.endpoint() + "/files/to-a.jpg", 1999, "1999 байт"},
  };
  for (const auto& c : cases) {
    auto e = failure(c.url, shoot / "x.jpg", c.limit);
    EXPECT_EQ(e.kind(), video::Error::Kind::Net) << c.why;
    EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.why << ": " << e.what();
    // Whatever the failure, the shoot folder holds no entries: neither the part file nor the
    // target.
    EXPECT_TRUE(common::files::entries(shoot).empty()) << c.why;
  }
  // A redirect within the queue's origin is followed.
  auto c = client();
  // A target without an extension goes through "x.tmp.часть"; afterwards exactly one entry, the
  // target, is left.
  video::download(c, queue, fake.endpoint() + "/files/to-a.jpg", shoot / "x");
  EXPECT_EQ(read_file(shoot / "x"), std::string(2000, 'j'));
  EXPECT_EQ(common::files::entries(shoot).size(), 1u);
}

TEST_F(Download, ALargeBodyIsNeverHeldInMemory) {
  if (!HeapPeak::available()) GTEST_SKIP() << "the heap is counted only under AddressSanitizer";
  constexpr std::uint64_t size = std::uint64_t{200} << 20;
  fake.stream("big.mp4", size);
  auto c = client();
  HeapPeak peak;
  video::download(c, queue, fake.endpoint() + "/files/big.mp4", shoot / "big.mp4");
  // A 200 MiB body with a heap peak under 32 MiB shows that the body is streamed to the file
  // rather than buffered.
  EXPECT_LT(peak.bytes(), std::size_t{32} << 20);
  EXPECT_EQ(fs::file_size(shoot / "big.mp4"), size);
}

}  // namespace video_download_test
