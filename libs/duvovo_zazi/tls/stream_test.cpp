// The link's TLS stream on loopback against a blocking OpenSSL client on the
// test's thread; the server side runs on an io_context thread of its own.
#include "duvovo_zazi/tls/stream.hpp"

#include <arpa/inet.h>
#include <csignal>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/fd.hpp"
#include "duvovo_zazi/tls/tls.hpp"
#include "support/heap_peak.hpp"

namespace duvovo_zazi::tls::tls_stream_test {
// How many times OpenSSL was asked to free a connection's buffers (below).
std::atomic<int> free_buffers_asked{0};
}  // namespace duvovo_zazi::tls::tls_stream_test

// Stands before OpenSSL's own in this test program and counts the requests:
// OpenSSL before 3.0.14, 3.1.6, 3.2.2 and 3.3.1 grants one made while a record
// is partly read and frees the buffer it goes on reading into, so where the
// OpenSSL at hand refuses, only the request itself shows the fault.
extern "C" int SSL_free_buffers(SSL* ssl) {
  using Free = int (*)(SSL*);
  static const auto openssl = reinterpret_cast<Free>(::dlsym(RTLD_NEXT, "SSL_free_buffers"));
  ++duvovo_zazi::tls::tls_stream_test::free_buffers_asked;
  return openssl(ssl);
}

namespace duvovo_zazi::tls {
namespace tls_stream_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto awaitable = asio::as_tuple(asio::use_awaitable);

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The server side: accepts one connection on 127.0.0.1, wraps it in a Stream
// and hands it to the test's coroutine, on a thread of its own.
class Server {
 public:
  using Serve = std::function<asio::awaitable<void>(Stream&)>;

  Server() : config_(server_config(Bytes32{7})), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {}
  ~Server() {
    if (thread_.joinable()) thread_.join();
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // The accepted socket's descriptor, -1 until then.
  int fd() const { return fd_.load(); }

  void start(Serve serve) {
    asio::co_spawn(io_, run(acceptor_, config_->native_handle(), std::move(serve), fd_), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  void join() { thread_.join(); }

 private:
  static asio::awaitable<void> run(tcp::acceptor& acceptor, ssl_ctx_st* config, Serve serve, std::atomic<int>& fd) {
    tcp::socket socket = co_await acceptor.async_accept(asio::use_awaitable);
    fd = socket.native_handle();
    Stream stream(std::move(socket), config);
    co_await serve(stream);
  }

  std::shared_ptr<asio::ssl::context> config_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<int> fd_{-1};
  std::thread thread_;
};

// A blocking TLS 1.3 client.
class Client {
 public:
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~Client() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  void handshake() {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_.get());
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("client handshake failed");
  }
  void write(std::string_view data) {
    while (!data.empty()) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) throw std::runtime_error("client write failed");
      data.remove_prefix(n);
    }
  }
  std::string read(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t at = 0; at < size;) {
      std::size_t n = 0;
      if (SSL_read_ex(ssl_, out.data() + at, size - at, &n) != 1) throw std::runtime_error("client read failed");
      at += n;
    }
    return out;
  }
  // From here on records are made in memory and returned instead of sent.
  void write_to_memory() { SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem())); }
  std::string made() {
    BIO* out = SSL_get_wbio(ssl_);
    std::string bytes(static_cast<std::size_t>(BIO_pending(out)), '\0');
    BIO_read(out, bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
  }
  void send_raw(std::string_view bytes) {
    if (common::io::write_all(fd_.get(), bytes) != 0) throw std::runtime_error("send");
  }
  void close() { fd_.reset(); }
  SSL* ssl() { return ssl_; }
  int fd() const { return fd_.get(); }

 private:
  common::Fd fd_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Reads until `size` bytes or a failure; returns what came and how it ended.
asio::awaitable<std::pair<std::string, error_code>> read_all(Stream& s, std::size_t size = SIZE_MAX) {
  std::string got;
  std::vector<char> buffer(1 << 20);
  while (got.size() < size) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), awaitable);
    got.append(buffer.data(), n);
    if (ec) co_return std::pair{got, ec};
  }
  co_return std::pair{got, error_code{}};
}

class TlsStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
};

// Large buffers both ways at once: the client writes everything before it
// reads anything, so the server's writes wait for the socket while its reads
// go on, and a read and a write are outstanding together throughout.
TEST_F(TlsStream, LargeBuffersFlowBothWaysAtOnce) {
  const std::string up = random_bytes(24 << 20, 1), down = random_bytes(24 << 20, 2);
  Server server;
  std::string received;
  error_code read_failed, write_failed;
  std::size_t written = 0;
  server.start([&](Stream& s) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [ec] = co_await s.async_handshake(awaitable);
    EXPECT_FALSE(ec) << ec.message();
    auto reader = [&]() -> asio::awaitable<void> { std::tie(received, read_failed) = co_await read_all(s, up.size()); };
    auto writer = [&]() -> asio::awaitable<void> {
      std::tie(write_failed, written) = co_await asio::async_write(s, asio::buffer(down), awaitable);
    };
    co_await (reader() && writer());
  });
  Client client(server.port());
  client.handshake();
  client.write(up);
  EXPECT_TRUE(client.read(down.size()) == down);
  server.join();
  EXPECT_FALSE(read_failed) << read_failed.message();
  EXPECT_FALSE(write_failed) << write_failed.message();
  EXPECT_EQ(written, down.size());
  EXPECT_TRUE(received == up);
}

// The client asks for a key update while the server's socket is full and a
// write is waiting for it: the read goes on without waiting behind the
// write's records, the answer to the update goes out behind them, and the
// client reads everything in order, what follows under the new keys included.
TEST_F(TlsStream, AKeyUpdateWhileTheSocketIsFullKeepsBothDirectionsGoing) {
  const std::string down = random_bytes(24 << 20, 3);
  Server server;
  std::atomic<bool> read_done{false};
  std::string received;
  error_code write_failed;
  server.start([&](Stream& s) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto [ec] = co_await s.async_handshake(awaitable);
    EXPECT_FALSE(ec) << ec.message();
    auto reader = [&]() -> asio::awaitable<void> {
      auto [got, failed] = co_await read_all(s, 5);
      EXPECT_FALSE(failed) << failed.message();
      received = got;
      read_done = true;
    };
    auto writer = [&]() -> asio::awaitable<void> {
      auto [failed, n] = co_await asio::async_write(s, asio::buffer(down), awaitable);
      write_failed = failed;
      const std::string after = "under the new keys";
      std::tie(failed, n) = co_await asio::async_write(s, asio::buffer(after), awaitable);
      if (!write_failed) write_failed = failed;
    };
    co_await (reader() && writer());
  });
  Client client(server.port());
  client.handshake();

  // The server's socket is full once the client has read nothing for long enough.
  while (server.fd() < 0) std::this_thread::yield();
  for (;;) {
    pollfd p{server.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) break;
    std::this_thread::yield();
  }
  ASSERT_EQ(SSL_key_update(client.ssl(), SSL_KEY_UPDATE_REQUESTED), 1);
  client.write("hello");
  // The read completes while the client still reads nothing.
  auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!read_done.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
  EXPECT_TRUE(read_done.load());

  EXPECT_TRUE(client.read(down.size()) == down);
  EXPECT_EQ(client.read(18), "under the new keys");
  server.join();
  EXPECT_EQ(received, "hello");
  EXPECT_FALSE(write_failed) << write_failed.message();
}

// Once enlarged, the stream allocates the larger record buffer once and keeps
// it from read to read through an upload (let go whenever the reads emptied
// it, it was allocated afresh several times per MiB); `release` lets it go,
// and reading goes on after it.
TEST_F(TlsStream, TheLargeRecordBufferIsKeptFromReadToReadUntilReleased) {
  if (!testsupport::HeapPeak::available()) GTEST_SKIP() << "allocations are counted only under AddressSanitizer";
  const std::string up = random_bytes(16 << 20, 5), more = random_bytes(1 << 20, 6);
  Server server;
  std::size_t allocated = SIZE_MAX;
  bool released = false;
  std::string received, after;
  error_code failed;
  server.start([&](Stream& s) -> asio::awaitable<void> {
    auto [ec] = co_await s.async_handshake(awaitable);
    EXPECT_FALSE(ec) << ec.message();
    s.enlarge();
    std::vector<char> buffer(1 << 20);
    received.reserve(up.size());
    {
      testsupport::HeapPeak heap(Stream::kLarge);
      while (received.size() < up.size() && !failed) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buffer), awaitable);
        failed = ec;
        received.append(buffer.data(), n);
      }
      allocated = heap.blocks();
    }
    released = s.release();
    std::tie(failed, std::ignore) = co_await asio::async_write(s, asio::buffer("k", 1), awaitable);
    if (!failed) std::tie(after, failed) = co_await read_all(s, more.size());
  });
  Client client(server.port());
  client.handshake();
  client.write(up);
  EXPECT_EQ(client.read(1), "k");
  client.write(more);
  server.join();
  EXPECT_FALSE(failed) << failed.message();
  EXPECT_TRUE(received == up);
  EXPECT_LE(allocated, 1u);
  EXPECT_TRUE(released);
  EXPECT_TRUE(after == more);
}

// A record cut short, the stream asked to release its buffers while it waits
// for the rest, then the rest: the buffers stay (OpenSSL is not even asked),
// the record is read whole, and the buffers go once it is.
TEST_F(TlsStream, ARecordPartlyReadKeepsItsBuffersAndIsReadWhole) {
  const std::string body = random_bytes(1000, 7);
  for (std::size_t cut : {std::size_t{5}, std::size_t{3}, std::size_t{5 + 500}}) {
    SCOPED_TRACE(cut);
    Server server;
    std::atomic<bool> asked_to_release{false};
    bool released = true, released_after = false;
    int asked = -1;
    std::string received;
    error_code failed;
    server.start([&](Stream& s) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto [ec] = co_await s.async_handshake(awaitable);
      EXPECT_FALSE(ec) << ec.message();
      s.enlarge();
      std::tie(ec) = co_await s.next_layer().async_wait(tcp::socket::wait_read, awaitable);  // the start came
      EXPECT_FALSE(ec) << ec.message();
      auto reader = [&]() -> asio::awaitable<void> { std::tie(received, failed) = co_await read_all(s, body.size()); };
      auto release = [&]() -> asio::awaitable<void> {
        // Once the waiting read has taken what came.
        while (s.next_layer().available() > 0) co_await asio::post(s.get_executor(), asio::use_awaitable);
        const int before = free_buffers_asked.load();
        released = s.release();
        asked = free_buffers_asked.load() - before;
        asked_to_release = true;
      };
      co_await (reader() && release());
      released_after = s.release();
    });
    Client client(server.port());
    client.handshake();
    client.write_to_memory();
    client.write(body);
    const std::string record = client.made();
    ASSERT_EQ(record.size(), 5 + (static_cast<std::size_t>(static_cast<unsigned char>(record[3])) << 8 |
                                  static_cast<unsigned char>(record[4])))
        << "one record";
    client.send_raw(record.substr(0, cut));
    while (!asked_to_release.load()) std::this_thread::yield();
    client.send_raw(record.substr(cut));
    server.join();
    EXPECT_FALSE(released);
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(failed) << failed.message();
    EXPECT_TRUE(received == body);
    EXPECT_TRUE(released_after);
  }
}

// How the peer ends the connection after a first record: what came before the
// end is read first, then the end.
TEST_F(TlsStream, TheEndOfTheConnectionFollowsTheDataBeforeIt) {
  struct Case {
    const char* what;
    bool close_notify;
    bool half_a_record;
    error_code expected;
  };
  const Case cases[] = {
      {"close_notify", true, false, asio::error::eof},
      {"the TCP connection closed after a whole record", false, false, asio::ssl::error::stream_truncated},
      {"the TCP connection closed in the middle of a record", false, true, asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Server server;
    std::string received;
    error_code ended, again;
    server.start([&](Stream& s) -> asio::awaitable<void> {
      auto [ec] = co_await s.async_handshake(awaitable);
      EXPECT_FALSE(ec) << ec.message();
      std::tie(received, ended) = co_await read_all(s);
      std::tie(std::ignore, again) = co_await read_all(s);  // the end stays
    });
    Client client(server.port());
    client.handshake();
    client.write_to_memory();
    client.write("first record");
    client.send_raw(client.made());
    if (c.half_a_record) {
      client.write("never whole");
      std::string record = client.made();
      client.send_raw(record.substr(0, record.size() / 2));
    }
    if (c.close_notify) {
      SSL_shutdown(client.ssl());
      client.send_raw(client.made());
    }
    // The client's end, without the reset that closing over unread tickets would send.
    ::shutdown(client.fd(), SHUT_WR);
    server.join();
    EXPECT_EQ(received, "first record");
    EXPECT_EQ(ended, c.expected) << ended.message();
    EXPECT_EQ(again, c.expected) << again.message();
  }
}

// A write whose records the socket refuses (the peer reset the connection)
// fails, as does every write after it: the bytes were encrypted, never sent.
TEST_F(TlsStream, AWriteToAPeerThatResetFails) {
  Server server;
  std::atomic<bool> handshaken{false};
  error_code first, second;
  server.start([&](Stream& s) -> asio::awaitable<void> {
    auto [ec] = co_await s.async_handshake(awaitable);
    EXPECT_FALSE(ec) << ec.message();
    handshaken = true;
    // The reset makes the socket readable: the client sends nothing else.
    std::tie(ec) = co_await s.next_layer().async_wait(tcp::socket::wait_read, awaitable);
    EXPECT_FALSE(ec) << ec.message();
    std::tie(first, std::ignore) = co_await s.async_write_some(asio::buffer(std::string_view("reply")), awaitable);
    std::tie(second, std::ignore) = co_await s.async_write_some(asio::buffer(std::string_view("more")), awaitable);
  });
  Client client(server.port());
  client.handshake();
  while (!handshaken.load()) std::this_thread::yield();
  linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  client.close();
  server.join();
  EXPECT_TRUE(first) << "the first write was reported as sent";
  EXPECT_TRUE(second) << "the second write was reported as sent";
}

// A write cancelled while its records wait for a full socket reports the
// bytes it took: those records are still sent, ahead of what is written next,
// so the peer reads exactly the bytes reported and then the next write.
TEST_F(TlsStream, ACancelledWriteReportsTheBytesItsRecordsCarry) {
  const std::string down = random_bytes(24 << 20, 4);
  Server server;
  asio::cancellation_signal cancel;
  std::optional<Stream::executor_type> executor;
  std::atomic<bool> started{false}, cancelled{false};
  std::size_t reported = 0;
  error_code ended, last;
  server.start([&](Stream& s) -> asio::awaitable<void> {
    auto [ec] = co_await s.async_handshake(awaitable);
    EXPECT_FALSE(ec) << ec.message();
    executor = s.get_executor();
    started = true;
    while (reported < down.size()) {
      auto [failed, n] = co_await s.async_write_some(asio::buffer(down.data() + reported, down.size() - reported),
                                                     asio::bind_cancellation_slot(cancel.slot(), awaitable));
      reported += n;
      if (failed) {
        ended = failed;
        break;
      }
    }
    cancelled = true;
    std::tie(last, std::ignore) = co_await asio::async_write(s, asio::buffer(std::string_view("END")), awaitable);
  });
  Client client(server.port());
  client.handshake();

  while (!started.load()) std::this_thread::yield();
  for (;;) {
    pollfd p{server.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) break;
    std::this_thread::yield();
  }
  // Asked again until a write waiting for the socket takes it.
  while (!cancelled.load()) {
    asio::post(*executor, [&] { cancel.emit(asio::cancellation_type::all); });
    std::this_thread::yield();
  }
  ASSERT_EQ(ended, asio::error::operation_aborted) << ended.message();
  ASSERT_LT(reported, down.size());
  EXPECT_TRUE(client.read(reported) == down.substr(0, reported));
  EXPECT_EQ(client.read(3), "END");
  server.join();
  EXPECT_FALSE(last) << last.message();
}

// A handshake that cannot finish ends with a failure, and the stream stays failed.
TEST_F(TlsStream, FailedHandshakesEndTheStream) {
  enum class Peer { speaks_plain_http, hangs_up, says_nothing_and_is_cut };
  for (Peer peer : {Peer::speaks_plain_http, Peer::hangs_up, Peer::says_nothing_and_is_cut}) {
    SCOPED_TRACE(static_cast<int>(peer));
    Server server;
    error_code failed, read_failed;
    server.start([&](Stream& s) -> asio::awaitable<void> {
      if (peer == Peer::says_nothing_and_is_cut) {
        // As the handshake deadline does: the socket is closed under the waiting handshake.
        // The close runs once the handshake has started and waits for the client.
        asio::post(s.get_executor(), [&] { s.next_layer().close(); });
        std::tie(failed) = co_await s.async_handshake(awaitable);
      } else {
        std::tie(failed) = co_await s.async_handshake(awaitable);
      }
      std::tie(std::ignore, read_failed) = co_await read_all(s);
    });
    Client client(server.port());
    if (peer == Peer::speaks_plain_http) client.send_raw("GET /link HTTP/1.1\r\nHost: x\r\n\r\n");
    if (peer != Peer::says_nothing_and_is_cut) client.close();
    server.join();
    ASSERT_TRUE(failed);
    EXPECT_TRUE(read_failed);
    switch (peer) {
      case Peer::speaks_plain_http:
        EXPECT_EQ(failed.category(), asio::error::get_ssl_category()) << failed.message();
        EXPECT_EQ(read_failed, failed);
        break;
      case Peer::hangs_up: EXPECT_EQ(failed, asio::ssl::error::stream_truncated) << failed.message(); break;
      case Peer::says_nothing_and_is_cut: EXPECT_EQ(failed, asio::error::operation_aborted) << failed.message(); break;
    }
  }
}

}  // namespace tls_stream_test
}  // namespace duvovo_zazi::tls
