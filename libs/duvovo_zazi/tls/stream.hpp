// The link server's TLS stream: OpenSSL reads the TCP socket itself, straight
// into its record buffer, and decrypts into the caller's buffer, so a byte of
// an upload is copied once between the kernel and the WebSocket layer. Its
// read-ahead takes up to `kLarge` bytes of records per system call once
// `enlarge()` is called (one record's worth before). Before that the buffers
// are released whenever they are empty; after it they are kept from read to
// read until `release()`, which the owner calls once the peer has gone quiet.
// The stream asks OpenSSL to free its buffers only when everything read from
// the socket ends with a whole record and nothing of it is left unread:
// OpenSSL before 3.0.14, 3.1.6, 3.2.2 and 3.3.1 frees its record buffer on
// that request even while it holds part of a record, and its own check
// (`SSL_has_pending`) does not see a record of which the header alone came.
//
// Records OpenSSL writes (the handshake, replies, alerts, answers to a peer's
// key update while reading) go to a small output buffer that each operation
// sends before it completes; no operation leaves a half-written record inside
// OpenSSL, so a read and a write may be outstanding at once and each may wait
// for the socket in either direction without disturbing the other.
//
// Thread safety: none of its own. Every operation must be started, and
// completes, on the socket's executor (the connection's strand); OpenSSL is
// only ever called there. It meets Beast's AsyncStream requirements; one read
// and one write may be outstanding at a time. Closing the socket (next_layer())
// ends both with an error.
//
// Errors: a close_notify from the peer reads as `asio::error::eof`, a
// connection ended without one as `asio::ssl::error::stream_truncated`, a TLS
// failure as an `asio::error::get_ssl_category()` code, a socket failure as
// the system's error. After a TLS or socket failure every operation fails the
// same way.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

struct ssl_st;
struct ssl_ctx_st;
struct bio_st;

namespace duvovo_zazi::tls {

class Stream {
 public:
  using socket_type = boost::asio::ip::tcp::socket;
  using executor_type = socket_type::executor_type;
  using error_code = boost::system::error_code;
  // Read-ahead before and after `enlarge()`: one full record, then many.
  static constexpr std::size_t kSmall = 17 * 1024 + 512;
  static constexpr std::size_t kLarge = 256 * 1024;

  // The server side of a connection accepted on `socket`, configured by
  // `context` (which must outlive the stream). Throws std::runtime_error when
  // OpenSSL cannot make the connection's state.
  Stream(socket_type socket, ssl_ctx_st* context);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  socket_type& next_layer() { return socket_; }
  // The larger read-ahead, from the next time OpenSSL allocates its buffer,
  // and the buffers kept from then on: a buffer that large is a mapping of
  // its own, and allocating it again each time the reads empty it (several
  // times per MiB of an upload) cost more than decrypting the upload.
  void enlarge();
  // Lets OpenSSL's buffers go, unless they hold data not yet read or sent or
  // part of a record; they are allocated again by the next read or write.
  // True when they went.
  bool release();

  // The TLS handshake as the server: void(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return run<false>([](Stream& s) { return s.handshake_step(); }, false, std::forward<Token>(token));
  }

  // void(error_code, std::size_t). Fills as much of the first non-empty
  // buffer as the records already received hold, at least one byte.
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer b = first(buffers);
    return run<true>([b](Stream& s) { return s.read_step(b.data(), b.size()); }, true, std::forward<Token>(token));
  }

  // void(error_code, std::size_t). Encrypts from the buffers in order, up to
  // `kWriteMax` bytes, and completes once their records are sent.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    Pieces pieces;
    std::size_t room = kWriteMax;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && room > 0 && pieces.count < Pieces::kMax; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      pieces.at[pieces.count++] = boost::asio::const_buffer(b.data(), std::min(b.size(), room));
      room -= std::min(b.size(), room);
    }
    return run<true>([pieces](Stream& s) { return s.write_step(pieces.at, pieces.count); }, false,
                     std::forward<Token>(token));
  }

 private:
  static constexpr std::size_t kWriteMax = 64 * 1024;
  enum class Want { nothing, read, write };
  // What one non-blocking attempt came to: bytes done, or the socket
  // direction to wait for, or a failure.
  struct Step {
    std::size_t bytes = 0;
    Want want = Want::nothing;
    error_code ec;
  };
  struct Pieces {
    static constexpr std::size_t kMax = 8;
    boost::asio::const_buffer at[kMax];
    std::size_t count = 0;
  };

  template <class MutableBuffers>
  static boost::asio::mutable_buffer first(const MutableBuffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
      if (boost::asio::mutable_buffer b(*it); b.size() > 0) return b;
    return {};
  }

  // Where the bytes read from the socket stand in the peer's records.
  class Records {
   public:
    void feed(const unsigned char* data, std::size_t size);
    // Everything fed ends with a whole record.
    bool whole() const { return !lost_ && have_ == 0 && body_ == 0; }

   private:
    static constexpr std::size_t kHeader = 5;
    unsigned char header_[kHeader] = {};
    std::size_t have_ = 0;  // bytes of the current record's header
    std::size_t body_ = 0;  // bytes of the current record's body still to come
    bool lost_ = false;     // not TLS records: OpenSSL fails the stream on them
  };

  // Frees OpenSSL's buffers when no record is partly read; true when they went.
  bool free_buffers();
  void keep_once_large();
  Step handshake_step();
  Step read_step(void* data, std::size_t size);
  Step write_step(const boost::asio::const_buffer* pieces, std::size_t count);
  // Sends the output buffer; Want::write while the socket takes no more.
  Step flush();
  bool output_pending() const { return sent_ < output_.size(); }

  // Repeats `attempt` until it is done, sending the output after each try and
  // waiting for the socket when OpenSSL needs it. An operation waits for the
  // output to be sent only when it owes some of it: a write or a handshake
  // always, a read when reading made OpenSSL write (a key update answered, a
  // handshake started again). A read never waits behind a write's records, or
  // a peer that writes before it reads would never be read. A result reached
  // without any wait is delivered through `defer`, never inside the
  // initiating call.
  template <class Attempt, bool Sized>
  struct Op {
    Stream& s;
    Attempt attempt;
    bool reads;
    bool owes;
    bool waited = false;
    bool have = false;
    Step result;

    template <class Self>
    void operator()(Self& self, error_code wait_failed = {}) {
      if (wait_failed) {  // the socket was closed or the operation cancelled
        // Bytes already read, or already made into records that the next
        // operation sends, are reported with the failure.
        result = {have ? result.bytes : 0, Want::nothing, wait_failed};
        return finish(self);
      }
      for (;;) {
        if (s.output_pending()) {
          Step f = s.flush();
          if (f.want == Want::write && owes) return wait(self, socket_type::wait_write);
          // A failure to send matters unless the attempt failed first or
          // read something: what was read stays read, but a write's bytes
          // count only once their records are sent.
          if (f.ec && owes && !(have && (result.ec || (reads && result.bytes > 0)))) {
            result = f, have = true;
            return finish(self);
          }
        }
        if (have) return finish(self);
        std::size_t before = s.output_.size();
        Step r = attempt(s);
        if (s.output_.size() > before) owes = true;
        if (r.want == Want::nothing) {
          result = r, have = true;
        } else if (!(owes && s.output_pending())) {
          // With output of its own pending, that is sent first and the attempt made again.
          return wait(self, r.want == Want::read ? socket_type::wait_read : socket_type::wait_write);
        }
      }
    }

    template <class Self>
    void wait(Self& self, socket_type::wait_type direction) {
      waited = true;
      s.socket_.async_wait(direction, std::move(self));
    }

    template <class Self>
    void finish(Self& self) {
      if (!waited) {
        waited = true;
        have = true;
        return boost::asio::defer(s.get_executor(), std::move(self));
      }
      if constexpr (Sized) self.complete(result.ec, result.bytes);
      else self.complete(result.ec);
    }
  };

  template <bool Sized, class Attempt, class Token>
  auto run(Attempt attempt, bool reads, Token&& token) {
    using Signature = std::conditional_t<Sized, void(error_code, std::size_t), void(error_code)>;
    // A write or a handshake owes its output from the start; a read only
    // once reading made some.
    return boost::asio::async_compose<Token, Signature>(Op<Attempt, Sized>{*this, std::move(attempt), reads, !reads},
                                                        token, socket_);
  }

  // OpenSSL's socket layer calls these.
  int receive(bio_st* bio, char* data, int size);
  int queue_output(const char* data, int size);
  static int bio_read(bio_st* bio, char* data, int size);
  static int bio_write(bio_st* bio, const char* data, int size);
  static long bio_control(bio_st* bio, int command, long number, void* pointer);

  Step failure(int returned);
  error_code fail(error_code ec);

  socket_type socket_;
  ssl_st* ssl_ = nullptr;
  std::vector<unsigned char> output_;  // records not yet sent: [sent_, size())
  std::size_t sent_ = 0;
  Records records_;       // of every byte OpenSSL read from the socket
  bool eof_ = false;      // the peer ended its side of the TCP connection
  bool growing_ = false;  // enlarged, and the buffers not yet let go since
  int errno_ = 0;         // the socket's last hard failure
  error_code failed_;     // sticky: the stream is broken
};

}  // namespace duvovo_zazi::tls
