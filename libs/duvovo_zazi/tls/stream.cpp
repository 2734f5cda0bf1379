#include "duvovo_zazi/tls/stream.hpp"

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "common/fd.hpp"

namespace duvovo_zazi::tls {

namespace {

namespace asio = boost::asio;

// Output larger than this is let go once sent: an idle connection keeps no
// more than a handshake's worth.
constexpr std::size_t kOutputKept = 16 * 1024;

}  // namespace

int Stream::bio_read(BIO* bio, char* data, int size) {
  return static_cast<Stream*>(BIO_get_data(bio))->receive(bio, data, size);
}

int Stream::bio_write(BIO* bio, const char* data, int size) {
  return static_cast<Stream*>(BIO_get_data(bio))->queue_output(data, size);
}

long Stream::bio_control(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      // Records wait in the output buffer; the operation that made them sends them.
      return 1;
    case BIO_CTRL_EOF:
      // Tells OpenSSL that a read of nothing was the peer's end, not a failure.
      return static_cast<Stream*>(BIO_get_data(bio))->eof_ ? 1 : 0;
    default: return 0;
  }
}

namespace {

// One method table for every connection, made on first use.
const BIO_METHOD* socket_method(int (*read)(BIO*, char*, int), int (*write)(BIO*, const char*, int),
                                long (*control)(BIO*, int, long, void*)) {
  static const BIO_METHOD* method = [&] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "link socket");
    if (m == nullptr || !BIO_meth_set_read(m, read) || !BIO_meth_set_write(m, write) || !BIO_meth_set_ctrl(m, control))
      throw std::runtime_error("OpenSSL cannot make the link's socket layer");
    return m;
  }();
  return method;
}

}  // namespace

Stream::Stream(socket_type socket, SSL_CTX* context) : socket_(std::move(socket)) {
  // OpenSSL reads and writes the descriptor itself and must never block the
  // I/O thread: a read with nothing there asks to wait instead.
  socket_.non_blocking(true);
  ssl_ = SSL_new(context);
  BIO* bio = ssl_ ? BIO_new(socket_method(&Stream::bio_read, &Stream::bio_write, &Stream::bio_control)) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl_);
    ERR_clear_error();
    throw std::runtime_error("OpenSSL cannot make a link connection");
  }
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // the connection owns it from here
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kSmall);
  SSL_set_accept_state(ssl_);
}

Stream::~Stream() { SSL_free(ssl_); }

void Stream::enlarge() {
  SSL_set_default_read_buffer_len(ssl_, kLarge);
  growing_ = true;
  keep_once_large();
}

// A record is a header of five bytes (its type, the version, the length of
// its body) and the body. The first byte of a header is a record type; any
// other (an SSL 2 hello, plain text) means the bytes are not followed any
// further, and the buffers are never let go: OpenSSL fails such a stream.
void Stream::Records::feed(const unsigned char* data, std::size_t size) {
  while (size > 0 && !lost_) {
    if (body_ > 0) {
      std::size_t take = std::min(body_, size);
      body_ -= take, data += take, size -= take;
      continue;
    }
    header_[have_++] = *data++, --size;
    if (have_ == 1 && (header_[0] < SSL3_RT_CHANGE_CIPHER_SPEC || header_[0] > SSL3_RT_APPLICATION_DATA)) lost_ = true;
    if (have_ == kHeader) {
      body_ = std::size_t{header_[3]} << 8 | header_[4];
      have_ = 0;
    }
  }
}

// OpenSSL's own refusal is not relied on: older releases free a buffer that
// still holds the start of a record (see the header). A failed stream is
// read no more, and keeps what it has until it is destroyed.
bool Stream::free_buffers() {
  if (failed_ || !records_.whole() || SSL_has_pending(ssl_)) return false;
  return SSL_free_buffers(ssl_) == 1;
}

// Buffers that hold data cannot go yet, and a small one kept would keep the
// read-ahead small: they are kept only from the first time they could be let
// go, so the next one OpenSSL allocates has the larger size.
void Stream::keep_once_large() {
  if (!free_buffers()) return;
  SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
  growing_ = false;
}

bool Stream::release() { return free_buffers(); }

int Stream::receive(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  // The descriptor is looked up at each read: once the socket is closed its
  // number may already belong to another connection.
  if (!socket_.is_open()) {
    errno_ = EBADF;
    return -1;
  }
  ssize_t n = common::io::read_some(socket_.native_handle(), data, static_cast<std::size_t>(size));
  if (n > 0) {
    records_.feed(reinterpret_cast<const unsigned char*>(data), static_cast<std::size_t>(n));
    return static_cast<int>(n);
  }
  if (n == 0) {
    eof_ = true;
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
  else errno_ = errno;
  return -1;
}

int Stream::queue_output(const char* data, int size) {
  output_.insert(output_.end(), data, data + size);
  return size;
}

// The first failure is the one reported: an alert that cannot be sent to a
// peer already gone must not hide why the stream failed.
Stream::error_code Stream::fail(error_code ec) {
  if (!failed_) failed_ = ec;
  return failed_;
}

Stream::Step Stream::flush() {
  while (sent_ < output_.size()) {
    if (!socket_.is_open()) return {0, Want::nothing, fail(asio::error::bad_descriptor)};
    ssize_t n = common::io::send_some(socket_.native_handle(), output_.data() + sent_, output_.size() - sent_);
    if (n >= 0) {
      sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, Want::write, {}};
    return {0, Want::nothing, fail(error_code(errno, boost::system::system_category()))};
  }
  sent_ = 0;
  if (output_.capacity() > kOutputKept) std::vector<unsigned char>().swap(output_);
  else output_.clear();
  return {};
}

// After an OpenSSL call that returned `returned` <= 0.
Stream::Step Stream::failure(int returned) {
  int kind = SSL_get_error(ssl_, returned);
  if (kind == SSL_ERROR_WANT_READ) return {0, Want::read, {}};
  if (kind == SSL_ERROR_WANT_WRITE) return {0, Want::write, {}};
  if (kind == SSL_ERROR_ZERO_RETURN) {
    failed_ = asio::error::eof;
  } else if (kind == SSL_ERROR_SSL) {
    unsigned long code = ERR_peek_last_error();
    if (ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) failed_ = asio::ssl::error::stream_truncated;
    else failed_ = error_code(static_cast<int>(code), asio::error::get_ssl_category());
  } else if (errno_ != 0) {
    failed_ = error_code(errno_, boost::system::system_category());
  } else if (eof_) {
    failed_ = asio::ssl::error::stream_truncated;
  } else {
    failed_ = error_code(static_cast<int>(ERR_peek_last_error()), asio::error::get_ssl_category());
    if (!failed_) failed_ = asio::error::fault;
  }
  ERR_clear_error();
  return {0, Want::nothing, failed_};
}

Stream::Step Stream::handshake_step() {
  if (failed_) return {0, Want::nothing, failed_};
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) return {};
  return failure(r);
}

Stream::Step Stream::read_step(void* data, std::size_t size) {
  if (failed_) return {0, Want::nothing, failed_};
  if (size == 0) return {};
  ERR_clear_error();
  auto* out = static_cast<unsigned char*>(data);
  std::size_t total = 0;
  // Record after record while OpenSSL holds more: one completion for all that
  // a read from the socket brought, not one per record.
  while (total < size) {
    std::size_t got = 0;
    int r = SSL_read_ex(ssl_, out + total, size - total, &got);
    if (r == 1) {
      total += got;
      if (!SSL_has_pending(ssl_)) break;
      continue;
    }
    Step f = failure(r);
    if (total == 0) {
      if (growing_) keep_once_large();
      return f;
    }
    break;  // what was read first; a failure stays for the next read
  }
  if (growing_) keep_once_large();
  return {total, Want::nothing, {}};
}

Stream::Step Stream::write_step(const asio::const_buffer* pieces, std::size_t count) {
  if (failed_) return {0, Want::nothing, failed_};
  ERR_clear_error();
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t done = 0;
    int r = SSL_write_ex(ssl_, pieces[i].data(), pieces[i].size(), &done);
    if (r != 1) {
      // A write may have to wait for the peer (a handshake it started again
      // must go on first); the output buffer takes everything, so it never
      // waits to write.
      Step f = failure(r);
      if (total == 0) return f;
      break;
    }
    total += done;
  }
  return {total, Want::nothing, {}};
}

}  // namespace duvovo_zazi::tls
