#include "dedivu_duze/settings/net.hpp"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/tcp.hpp"
#include "dedivu_duze/settings/config.hpp"
#include "fakes/update_server.hpp"
#include "support/testsupport.hpp"

namespace settings_net_test {

using namespace testsupport;
using namespace std::chrono_literals;
namespace net = dedivu_duze::net;
namespace config = dedivu_duze::config;
using common::json::Json;

// ---- loopback helpers ---------------------------------------------------------

bool accepts(int port) {
  return common::tcp::connect("127.0.0.1", std::to_string(port), std::chrono::steady_clock::now() + 1s).outcome ==
         common::tcp::Connected::Outcome::Connected;
}

// A real proxy program on a loopback port, stopped at the end of the test.
class Proxy {
 public:
  // A proxy that does not come up is killed when the constructor throws.
  Proxy(const std::vector<std::string>& argv, int port, const fs::path& log)
      : child_(start_logged(argv, log)), port_(port) {
    // Readiness of an outside program: poll its port (there is no clock to drive).
    for (int i = 0; i < 500 && !accepts(port); ++i) std::this_thread::sleep_for(10ms);
    if (!accepts(port)) throw std::runtime_error(argv[0] + " did not start: " + read_file(log));
  }
  ~Proxy() {
    child_.signal(SIGTERM);
    child_.wait();
  }
  int port() const { return port_; }

 private:
  common::child::Child child_;
  int port_;
};

std::unique_ptr<Proxy> start_tinyproxy(const fs::path& dir) {
  int port = free_port();
  write_file(dir / "tinyproxy.conf",
             "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n");
  return std::make_unique<Proxy>(std::vector<std::string>{"tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()},
                                 port, dir / "tinyproxy.log");
}

std::unique_ptr<Proxy> start_microsocks(const fs::path& dir) {
  int port = free_port();
  return std::make_unique<Proxy>(std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)},
                                 port, dir / "microsocks.log");
}

constexpr std::size_t kKeptBody = std::size_t{12} << 20;

// How far the process's peak resident memory rises over `f`, from a reset
// high-water mark; nothing where the kernel cannot reset it.
std::optional<std::size_t> peak_rise(const std::function<void()>& f) {
  auto status = [](std::string_view key) -> std::size_t {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(key)) return std::stoul(line.substr(key.size())) << 10;  // in kB
    return 0;
  };
  std::ofstream reset("/proc/self/clear_refs");
  if (!(reset << "5" << std::flush)) return std::nullopt;
  const std::size_t before = status("VmRSS:");
  f();
  const std::size_t peak = status("VmHWM:");
  if (before == 0 || peak < before) return std::nullopt;
  return peak - before;
}

// The origin: answers what reached it.
class Origin {
 public:
  Origin() {
    server_.Get("/echo", [](const httplib::Request& r, httplib::Response& res) { echo(r, res); });
    server_.Post("/echo", [](const httplib::Request& r, httplib::Response& res) { echo(r, res); });
    server_.Delete("/echo", [](const httplib::Request& r, httplib::Response& res) { echo(r, res); });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/echo"); });
    server_.Post("/form", [](const httplib::Request& r, httplib::Response& res) {
      Json parts = Json::array();
      for (const auto& [name, f] : r.files)
        parts.push_back({{"name", name}, {"filename", f.filename}, {"type", f.content_type}, {"content", f.content}});
      res.set_content(parts.dump(), "application/json");
    });
    server_.Post("/moved307", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/form", 307); });
    server_.Post("/bounce", [](const httplib::Request& r, httplib::Response& res) {
      res.set_redirect(r.get_param_value("to"), 307);
    });
    server_.Get("/teapot", [](const httplib::Request&, httplib::Response& res) {
      res.status = 418;
      res.set_header("X-Kind", "teapot");
      res.set_content("short and stout", "text/plain");
    });
    // Bodies past any limit: announced by their length, chunked without an
    // end, or trickling in 4 KiB every 20 ms; and a small one to save.
    server_.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(std::size_t{200} << 20, "text/calendar", pour);
    });
    server_.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/calendar", [](std::size_t at, httplib::DataSink& sink) {
        return pour(at, std::size_t{1} << 20, sink);
      });
    });
    server_.Get("/trickle", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/calendar", [](std::size_t at, httplib::DataSink& sink) {
        std::this_thread::sleep_for(20ms);  // the fake's pace, not a wait of the test
        return pour(at, 4096, sink);
      });
    });
    // Bodies kept whole, 12 MiB with their length and without (ended by
    // closing the connection: the fake's chunked writer would copy every
    // chunk, and its copies would count with the client's).
    server_.Get("/sized", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kKeptBody, "text/calendar", pour);
    });
    server_.Get("/unsized", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider("text/calendar", [](std::size_t at, httplib::DataSink& sink) {
        if (at >= kKeptBody) {
          sink.done();
          return true;
        }
        return pour(at, std::min<std::size_t>(std::size_t{1} << 20, kKeptBody - at), sink);
      });
    });
    server_.Get("/clip", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("video/mp4", [](std::size_t at, httplib::DataSink& sink) {
        if (at >= 3 * 100'000) {
          sink.done();
          return true;
        }
        return pour(at, 100'000, sink);
      });
    });
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock l(m_);
      cv_.wait(l, [&] { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Bound and listening already: connections wait in the backlog until the loop runs.
  }
  ~Origin() {
    {
      std::lock_guard g(m_);
      released_ = true;
    }
    cv_.notify_all();
    // stop() before the accept loop runs is lost and join() would wait for ever.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  static void echo(const httplib::Request& r, httplib::Response& res) {
    Json j{{"method", r.method},
           {"agent", r.get_header_value("User-Agent")},
           {"via", r.get_header_value("Via")},
           {"test", r.get_header_value("X-Test")},
           {"type", r.get_header_value("Content-Type")},
           {"body", r.body}};
    res.set_content(j.dump(), "application/json");
  }

  // Writes `n` bytes of a repeating pattern; false when the client has gone.
  static bool pour(std::size_t at, std::size_t n, httplib::DataSink& sink) {
    static const std::string block = [] {
      std::string b(std::size_t{1} << 20, 0);
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 26);
      return b;
    }();
    n = std::min(n, block.size() - at % 26);
    return sink.write(block.data() + at % 26, n);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
};

class NetTest : public ::testing::Test {
 protected:
  void set_proxy(std::optional<std::string> value) {
    auto c = config::Config::defaults();
    c.cloud_proxy = std::move(value);
    c.save(settings);
  }
  Json echo(net::Client& client) {
    auto r = client.get(origin.url("/echo"));
    EXPECT_EQ(r.status, 200);
    return Json::parse(r.body);
  }

  TempDir dir;
  const fs::path settings = dir / "state" / "ambrel.json";
  const net::Http http{std::nullopt, settings};
  // Proxy variables of the environment never apply.
  EnvGuard http_proxy{"http_proxy", "http://127.0.0.1:9"};
  EnvGuard all_proxy{"ALL_PROXY", "http://127.0.0.1:9"};
  Origin origin;
};

// ---- the proxy setting ------------------------------------------------------------

TEST(NetProxyUrl, NormalisesUsableSettings) {
  struct Case {
    std::string setting, url;
  } cases[] = {
      {"127.0.0.1:3128", "http://127.0.0.1:3128/"},
      {"  localhost:3128 \n", "http://localhost:3128/"},
      {"http://proxy.example", "http://proxy.example:80/"},
      {"https://proxy.example", "https://proxy.example:443/"},
      {"socks5://127.0.0.1", "socks5://127.0.0.1:1080/"},
      {"socks5h://proxy.example", "socks5h://proxy.example:1080/"},
      {"socks4://10.0.0.1:9050", "socks4://10.0.0.1:9050/"},
      {"socks4a://10.0.0.1", "socks4a://10.0.0.1:1080/"},
      {"HTTP://user:pw@proxy.example:8080", "http://user:pw@proxy.example:8080/"},
      {"http://[::1]:3128", "http://[::1]:3128/"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::proxy_url(c.setting), c.url) << c.setting;
}

TEST(NetProxyUrl, RefusesUnusableSettingsWithoutEchoingThem) {
  const char* cases[] = {
      "",
      "   ",
      "not a url",
      "ftp://proxy.example:21",
      "socks6://proxy.example",
      "http://",
      "http://:3128",
      "http://host:0",
      "http://host:70000",
      "http://host:port",
      "http://ho\tst:1",
      "http://host:1\x7f",
      "http://user:hunter2@ho st:1",
  };
  for (const char* c : cases) {
    try {
      net::proxy_url(c);
      ADD_FAILURE() << "accepted " << c;
    } catch (const net::Error& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("адрес прокси не годится: ")) << e.what();
      EXPECT_EQ(std::string_view(e.what()).find("hunter2"), std::string_view::npos) << e.what();
    }
  }
}

TEST_F(NetTest, ProxySettingIsReadAtEveryCall) {
  EXPECT_EQ(http.proxy(), std::nullopt) << "no settings file";
  set_proxy("  http://127.0.0.1:3128 ");
  EXPECT_EQ(http.proxy(), "http://127.0.0.1:3128");
  set_proxy(" \t ");
  EXPECT_EQ(http.proxy(), std::nullopt);
  set_proxy(std::nullopt);
  EXPECT_EQ(http.proxy(), std::nullopt);
  write_file(settings, R"({"mode": "recorder", "cloud_proxy": "http://127.0.0.1:1"})");  // lacks workspace
  EXPECT_EQ(http.proxy(), std::nullopt) << "a file that does not load gives the default record";
  // A factory reads the settings file it was given.
  auto other = config::Config::defaults();
  other.cloud_proxy = "socks5://127.0.0.1:1080";
  other.save(dir / "other.json");
  EXPECT_EQ((net::Http{std::nullopt, dir / "other.json"}.proxy()), "socks5://127.0.0.1:1080");
}

// ---- requests -----------------------------------------------------------------

TEST_F(NetTest, DirectRequestsCarryTheUserAgentAndTheirParts) {
  auto client = http.blocking(10s);
  EXPECT_EQ(client.proxy(), std::nullopt);
  EXPECT_EQ(client.timeout(), 10s);

  Json got = echo(client);
  EXPECT_EQ(got["agent"], "Ambrel/0.0.1");
  EXPECT_EQ(got["via"], "");
  EXPECT_EQ(got["method"], "GET");

  auto posted = client.post(origin.url("/echo"), "{\"a\":1}", {{"Content-Type", "application/json"}, {"X-Test", "t"}});
  got = Json::parse(posted.body);
  EXPECT_EQ(got["method"], "POST");
  EXPECT_EQ(got["body"], "{\"a\":1}");
  EXPECT_EQ(got["type"], "application/json");
  EXPECT_EQ(got["test"], "t");
  EXPECT_EQ(posted.header("content-type"), "application/json");

  auto deleted = client.send({"DELETE", origin.url("/echo"), {}, {}});
  EXPECT_EQ(Json::parse(deleted.body)["method"], "DELETE");

  // Redirects are followed; the headers are the final response's.
  auto moved = client.get(origin.url("/moved"));
  EXPECT_EQ(moved.status, 200);
  EXPECT_EQ(Json::parse(moved.body)["method"], "GET");
  EXPECT_FALSE(moved.header("Location"));

  // An HTTP error status is an answer, not a failure.
  auto teapot = client.get(origin.url("/teapot"));
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "short and stout");
  EXPECT_EQ(teapot.header("x-kind"), "teapot");

  // A header that would smuggle another line is refused before anything is sent.
  EXPECT_THROW(client.get(origin.url("/echo"), {{"X-Test", "a\r\nX-Other: b"}}), net::Error);
}

TEST_F(NetTest, FormsGoAsMultipartAlsoAfterARedirect) {
  auto client = http.blocking(10s);
  const std::string video(300'000, 'v');  // more than one read of curl's
  for (const char* path : {"/form", "/moved307"}) {
    SCOPED_TRACE(path);
    auto r = client.post_form(origin.url(path),
                              {{"chat_id", "111"}, {"caption", ""}, {"video", video, "reel.mp4", "video/mp4"}});
    ASSERT_EQ(r.status, 200);
    Json parts = Json::parse(r.body);
    ASSERT_EQ(parts.size(), 3u);  // httplib lists them by name
    EXPECT_EQ(parts[0], Json({{"name", "caption"}, {"filename", ""}, {"type", ""}, {"content", ""}}));
    EXPECT_EQ(parts[1], Json({{"name", "chat_id"}, {"filename", ""}, {"type", ""}, {"content", "111"}}));
    EXPECT_EQ(parts[2]["filename"], "reel.mp4");
    EXPECT_EQ(parts[2]["type"], "video/mp4");
    EXPECT_TRUE(parts[2]["content"] == video);
  }
  // A form goes only by POST.
  EXPECT_THROW(client.send({"PUT", origin.url("/form"), {}, {}, {{"a", "b"}}}), net::Error);
}

TEST_F(NetTest, RequestsGoThroughAnHttpProxy) {
  auto proxy = start_tinyproxy(dir.path());
  const net::ClientFactory make = http.factory();
  // Without a scheme the setting names an http proxy.
  for (std::string setting :
       {"127.0.0.1:" + std::to_string(proxy->port()), "  http://127.0.0.1:" + std::to_string(proxy->port()) + "  "}) {
    set_proxy(setting);
    auto client = make(10s);
    Json got = echo(client);
    EXPECT_NE(got["via"].get<std::string>().find("tinyproxy"), std::string::npos) << setting;
    EXPECT_EQ(got["agent"], "Ambrel/0.0.1");
  }
  // A changed setting applies to the next client, also of a factory made before.
  set_proxy(std::nullopt);
  auto direct = make(10s);
  EXPECT_EQ(echo(direct)["via"], "");
}

TEST_F(NetTest, RequestsGoThroughASocksProxy) {
  auto proxy = start_microsocks(dir.path());
  for (const char* scheme : {"socks5", "socks5h"}) {
    set_proxy(std::string(scheme) + "://127.0.0.1:" + std::to_string(proxy->port()));
    auto client = http.blocking(10s);
    Json got = echo(client);
    EXPECT_EQ(got["agent"], "Ambrel/0.0.1") << scheme;
  }
  EXPECT_NE(read_file(dir / "microsocks.log").find("connected to 127.0.0.1:" + std::to_string(origin.port())),
            std::string::npos)
      << read_file(dir / "microsocks.log");
}

TEST_F(NetTest, AnUnusableProxyNeverMeansGoingDirect) {
  // Configured but not listening: the request fails.
  set_proxy("http://127.0.0.1:" + std::to_string(free_port()));
  auto client = http.blocking(10s);
  EXPECT_THROW(client.get(origin.url("/echo")), net::Error);

  // Not a proxy URL at all: no client.
  set_proxy("not a url");
  try {
    http.blocking(10s);
    ADD_FAILURE() << "built a client";
  } catch (const net::Error& e) {
    EXPECT_NE(std::string_view(e.what()).find("cloud_proxy"), std::string_view::npos) << e.what();
  }
}

TEST_F(NetTest, TimeOutEndsTheRequest) {
  auto client = http.blocking(300ms);
  auto t0 = std::chrono::steady_clock::now();
  try {
    client.get(origin.url("/slow"));
    ADD_FAILURE() << "no time-out";
  } catch (const net::Error& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}

// A paid call books a failed request as made unless it surely never left:
// only a failure before any request went out says so.
TEST_F(NetTest, OnlyAFailureBeforeAnyRequestWentOutIsUnsent) {
  const auto closed = bind_loopback();  // bound, not listening: connections are refused
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed.port) + "/x";
  const struct {
    const char* what;
    std::string url;
    net::Headers headers;
    std::optional<std::string> proxy;
    bool unsent;
  } cases[] = {
      {"a refused connection", nowhere, {}, std::nullopt, true},
      {"a proxy that refuses", origin.url("/echo"), {}, "http://127.0.0.1:" + std::to_string(closed.port), true},
      {"a header that cannot be sent", origin.url("/echo"), {{"X-Bad", "a\r\nb"}}, std::nullopt, true},
      {"refused after a redirect", origin.url("/bounce?to=" + nowhere), {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.proxy) set_proxy(*c.proxy);
    auto client = http.blocking(10s);
    try {
      client.post(c.url, "{}", c.headers);
      ADD_FAILURE() << "the request went through";
    } catch (const net::Error& e) {
      EXPECT_EQ(e.unsent(), c.unsent) << e.what();
      EXPECT_FALSE(e.timed_out());
    }
    if (c.proxy) set_proxy(std::nullopt);
  }
}

// However the body comes, it stops at the limit it passes first, and the
// failure names that limit.
TEST_F(NetTest, RepliesStopAtTheirSizeAndTimeLimits) {
  struct Case {
    std::string path;
    std::uint64_t limit;
    std::chrono::milliseconds timeout;
    std::string reason;
    bool timed_out;
  } cases[] = {
      {"/huge", net::kReplyLimit, 20s, "ответ длиннее предела в 16 МиБ", false},
      {"/endless", std::uint64_t{32} << 20, 20s, "ответ длиннее предела в 32 МиБ", false},
      {"/endless", 1000, 20s, "ответ длиннее предела в 1000 байт", false},
      {"/trickle", net::kReplyLimit, 700ms, "ответ не уложился в предел времени 700 мс", true},
      {"/slow", net::kReplyLimit, 1s, "ответ не уложился в предел времени 1 с", true},
  };
  for (const auto& c : cases) {
    auto client = http.blocking(c.timeout);
    if (c.limit != net::kReplyLimit) client.set_limit(c.limit);
    EXPECT_EQ(client.limit(), c.limit);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      auto r = client.get(origin.url(c.path));
      ADD_FAILURE() << c.path << ": " << r.body.size() << " bytes taken";
    } catch (const net::Error& e) {
      EXPECT_EQ(e.reason(), c.reason) << c.path;
      EXPECT_EQ(e.timed_out(), c.timed_out) << c.path;
      EXPECT_FALSE(e.unsent()) << c.path;  // the request had gone out
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, c.timeout + 2s) << c.path;
  }
  // The client works on after a refused reply.
  auto client = http.blocking(10s);
  EXPECT_EQ(echo(client)["method"], "GET");
}

// A body held in memory costs about its own size, announced or not: grown by
// doubling, it would hold its old and new block at once near the end.
TEST_F(NetTest, AKeptBodyTakesAboutItsOwnSize) {
  auto client = http.blocking(20s);
  client.set_limit(std::uint64_t{16} << 20);
  ASSERT_EQ(client.get(origin.url("/clip")).body.size(), 3 * 100'000u);  // the fake's pattern and the connection made
  for (const std::string path : {"/sized", "/unsized"}) {
    net::Response r;
    auto rise = peak_rise([&] { r = client.get(origin.url(path)); });
    if (!rise) GTEST_SKIP() << "the peak resident memory cannot be reset here";
    ASSERT_EQ(r.body.size(), kKeptBody) << path;
    EXPECT_LT(*rise, kKeptBody * 7 / 4) << path << ": " << (*rise >> 10) << " KiB";
  }
}

TEST_F(NetTest, SaveStreamsA2xxBodyIntoItsFileAndNothingElse) {
  auto client = http.blocking(10s);
  const fs::path file = dir / "media" / "clip.mp4";
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(file.parent_path())) names.push_back(e.path().filename());
    return names;
  };

  auto r = client.save(origin.url("/clip"), file);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  const std::string saved = read_file(file);
  ASSERT_EQ(saved.size(), 300'000u);
  EXPECT_EQ(saved.substr(0, 3), "abc");
  EXPECT_EQ(mode_of(file), 0600u);

  // An error page is the answer's body; the file keeps what it had.
  auto teapot = client.save(origin.url("/teapot"), file);
  EXPECT_EQ(teapot.status, 418);
  EXPECT_EQ(teapot.body, "short and stout");
  EXPECT_EQ(read_file(file).size(), 300'000u);

  // A body past the limit leaves neither a changed file nor a part of it.
  client.set_limit(200'000);
  EXPECT_THROW(client.save(origin.url("/endless"), file), net::Error);
  EXPECT_EQ(read_file(file).size(), 300'000u);
  EXPECT_EQ(listing(), std::vector<std::string>{"clip.mp4"});
}

// ---- https and the authorities it trusts ------------------------------------------

TEST_F(NetTest, HttpsPeersAreCheckedAgainstTheTrustedAuthorities) {
  fakes::UpdateServer server;
  server.put("/x", "checked");
  std::string url = "https://" + server.host() + "/x";
  const net::Http system{std::nullopt, settings};
  const net::Http own{server.ca_file().string(), settings};
  for (auto make : {&net::Http::https, &net::Http::blocking}) {
    auto unknown = (system.*make)(10s);
    EXPECT_THROW(unknown.get(url), net::Error) << "a certificate of an authority the system does not know";
    auto client = (own.*make)(10s);
    auto r = client.get(url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "checked");
  }
  // A factory of the process takes its authorities from VIREZOV_CA_FILE (this
  // guard is about that resolution itself).
  EnvGuard ca("VIREZOV_CA_FILE", server.ca_file().string());
  EXPECT_EQ(net::Http::from_process().ca_file, server.ca_file().string());
}

TEST_F(NetTest, HttpsClientSpeaksOnlyHttpsAndGoesDirect) {
  fakes::UpdateServer server;
  const net::Http own{server.ca_file().string(), settings};
  server.put("/x", "direct");
  server.redirect("/down", origin.url("/echo"));
  server.redirect("/up", "https://localhost:" + server.host().substr(server.host().find(':') + 1) + "/x");
  // A proxy that does not listen: the https client does not use it.
  set_proxy("http://127.0.0.1:" + std::to_string(free_port()));

  auto client = own.https(10s);
  EXPECT_EQ(client.proxy(), std::nullopt);
  EXPECT_EQ(client.timeout(), 10s);
  EXPECT_EQ(client.get("https://" + server.host() + "/x").body, "direct");
  EXPECT_EQ(client.get("https://" + server.host() + "/up").body, "direct") << "https to https is followed";
  EXPECT_THROW(client.get("https://" + server.host() + "/down"), net::Error) << "a redirect to http";
  EXPECT_THROW(client.get(origin.url("/echo")), net::Error) << "plain http";
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/x", "/up", "/x", "/down"}));
}

// ---- secrets stay out of error texts ----------------------------------------------

TEST(NetRedact, HidesTokensKeysAndPasswords) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://api.telegram.org/bot123456:AAH-x_y/sendMessage", "https://api.telegram.org/bot***/sendMessage"},
      {"https://api.telegram.org/file/bot123456:AAH/photos/1.jpg", "https://api.telegram.org/file/bot***/photos/1.jpg"},
      {"url (https://api.telegram.org/bot1:x)", "url (https://api.telegram.org/bot***)"},
      {"http://user:hunter2@proxy:3128/", "http://***@proxy:3128/"},
      {"https://g.example/v?key=AIza&alt=json&access_token=ya29#f",
       "https://g.example/v?key=***&alt=json&access_token=***#f"},
      {"a?Token=t&refresh_token=r&client_secret=c", "a?Token=***&refresh_token=***&client_secret=***"},
      {"https://example.com/bottle/robots?monkey=1", "https://example.com/bottle/robots?monkey=1"},
      {"no url here: 1:2 @ home", "no url here: 1:2 @ home"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::redact(c.in), c.out) << c.in;
}

TEST_F(NetTest, FailedRequestTextHasNoToken) {
  auto client = http.blocking(5s);
  const std::string url = "http://127.0.0.1:" + std::to_string(free_port()) + "/bot123456:SECRETTOKEN/getMe?key=APIKEY";
  try {
    client.get(url);
    ADD_FAILURE() << "reached a closed port";
  } catch (const net::Error& e) {
    std::string_view what = e.what();
    EXPECT_NE(what.find("/bot***/getMe"), std::string_view::npos) << what;
    EXPECT_EQ(what.find("SECRETTOKEN"), std::string_view::npos) << what;
    EXPECT_EQ(what.find("APIKEY"), std::string_view::npos) << what;
    EXPECT_FALSE(e.timed_out());
    // The reason alone leaves the request line out.
    EXPECT_EQ(e.reason().find("getMe"), std::string_view::npos) << e.reason();
    EXPECT_FALSE(e.reason().empty());
  }
}

// ---- the "proxy.set" work -------------------------------------------------------

constexpr std::string_view kSaved = "прокси записан; перезапустите мозг, чтобы применилось";
constexpr std::string_view kRemoved = "прокси убран; перезапустите мозг, чтобы применилось";

TEST_F(NetTest, KeepProxyStoresOrClearsTheSetting) {
  struct Case {
    Json payload;
    std::string_view answer;
    std::optional<std::string> stored;
  } cases[] = {
      {{{"url", "  socks5://127.0.0.1:9050 \n"}}, kSaved, "socks5://127.0.0.1:9050"},
      {{{"url", "127.0.0.1:3128"}}, kSaved, "127.0.0.1:3128"},
      {Json::object(), kRemoved, std::nullopt},
      {{{"url", 3128}}, kRemoved, std::nullopt},
      {{{"url", nullptr}}, kRemoved, std::nullopt},
      {{{"url", "   "}}, kRemoved, std::nullopt},
      {Json("http://127.0.0.1:3128"), kRemoved, std::nullopt},  // not an object
  };
  // Other settings survive every change.
  auto start = config::Config::defaults();
  start.link_port = 19300;
  start.cloud_proxy = "http://old:1";
  start.save(settings);
  for (const auto& c : cases) {
    EXPECT_EQ(net::keep_proxy(c.payload, settings), c.answer) << c.payload.dump();
    auto now = config::Config::load(settings);
    EXPECT_EQ(now.cloud_proxy, c.stored) << c.payload.dump();
    EXPECT_EQ(now.link_port, 19300);
  }
}

// The kind as the daemon's executor runs it: one final answer, done, and the
// proxy lands in the settings file the kind was given, where the clients made
// on that file find it.
TEST_F(NetTest, ProxySetKindKeepsTheProxyInItsSettingsFile) {
  const auto kinds = net::work_kinds(settings);
  ASSERT_EQ(kinds.size(), 1u);
  EXPECT_EQ(kinds[0].name, "proxy.set");
  const Json payload{{"url", " http://127.0.0.1:3128 "}};
  std::vector<std::pair<std::string, bool>> said;
  EXPECT_TRUE(kinds[0].handler({"p1", "proxy.set", payload, 0},
                               [&](std::string_view text, bool final) { said.emplace_back(text, final); }));
  EXPECT_EQ(said, (std::vector<std::pair<std::string, bool>>{{std::string(kSaved), true}}));
  EXPECT_EQ(http.proxy(), "http://127.0.0.1:3128");
}

TEST_F(NetTest, KeepProxyCreatesTheSettingsFromDefaults) {
  ASSERT_FALSE(fs::exists(settings));
  EXPECT_EQ(net::keep_proxy({{"url", "http://127.0.0.1:3128"}}, settings), kSaved);
  auto expected = config::Config::defaults();
  expected.cloud_proxy = "http://127.0.0.1:3128";
  EXPECT_EQ(config::Config::load(settings), expected);
}

TEST_F(NetTest, KeepProxyLeavesTheFileAloneWhenItCannotWrite) {
  const std::string prefix = "прокси не записался: ";
  auto starts = [&](const std::string& s) { return s.starts_with(prefix) && s.size() > prefix.size(); };

  // A URL that is not a usable proxy: nothing is created or changed.
  for (const char* bad : {"ftp://127.0.0.1:21", "http://user:hunter2@ho st:1", "http://host:99999"}) {
    std::string answer = net::keep_proxy({{"url", bad}}, settings);
    EXPECT_TRUE(starts(answer)) << answer;
    EXPECT_EQ(answer.find("hunter2"), std::string::npos) << answer;
    EXPECT_FALSE(fs::exists(settings));
  }
  set_proxy("http://old:1");
  const std::string good = read_file(settings);
  EXPECT_TRUE(starts(net::keep_proxy({{"url", "socks9://x"}}, settings)));
  EXPECT_EQ(read_file(settings), good);

  // A settings file that does not load is not written over with defaults.
  const std::string broken = "{\"mode\": \"recorder\", \"workspace\": \"/w\", \"data_dir\": \"/d\",,}";
  write_file(settings, broken);
  for (const Json& payload : {Json{{"url", "http://127.0.0.1:3128"}}, Json::object()}) {
    std::string answer = net::keep_proxy(payload, settings);
    EXPECT_TRUE(starts(answer)) << answer;
    EXPECT_NE(answer.find(settings.string()), std::string::npos) << answer;
    EXPECT_EQ(read_file(settings), broken);
  }

  // The save itself fails (a state folder that cannot be made, even for root).
  std::string answer = net::keep_proxy({{"url", "http://127.0.0.1:3128"}}, "/proc/self/virezov-state/ambrel.json");
  EXPECT_TRUE(starts(answer)) << answer;
}

}  // namespace settings_net_test
