// Descriptor I/O: the one owned descriptor type and the loops every reader and
// writer goes through. A read or write interrupted by a signal (EINTR) is
// retried and a short one continued, so callers see whole transfers or an
// error. Failures come back as the errno value (0 for success): each caller
// words its own error, and a descriptor closed on the way out cannot overwrite
// the cause.
//
// Thread-safety: an Fd is owned by one thread at a time; the functions keep no
// state of their own.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace common {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // open(2) of `path` with `flags` and O_CLOEXEC; an empty Fd with errno set
  // when it cannot be opened.
  static Fd open(const std::filesystem::path& path, int flags, mode_t mode = 0);

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, keeping errno as it was.
  void reset();
  // Closes now: 0, or the errno of a failed close (a write the system could
  // not finish shows only here on some file systems).
  int close();

 private:
  int fd_ = -1;
};

namespace io {

// Both ends of a new pipe, close-on-exec. Throws std::system_error whose
// text is the system's alone.
struct Pipe {
  Fd read, write;
};
Pipe pipe();

// One read(2) / pread(2), retried while interrupted: the bytes read, 0 at the
// end of the file, -1 with errno set.
ssize_t read_some(int fd, void* buf, std::size_t size);
ssize_t pread_some(int fd, void* buf, std::size_t size, std::uint64_t at);
// One send(2) on a socket, retried while interrupted: the bytes the socket
// took, or -1 with errno set. A peer that is gone is EPIPE, never SIGPIPE.
ssize_t send_some(int fd, const void* buf, std::size_t size);

// Appends one line to `line`, without its newline, reading a byte at a time so
// that nothing past the newline is taken from the descriptor (a pipe a child
// goes on writing to). True when a newline ended the line; false at the end of
// the stream (errno 0) or on a failed read (errno set), with the bytes read
// before kept in `line`.
bool read_line(int fd, std::string& line);

// Appends everything up to the end of the file to `out`. The string is sized
// from a regular file's length up front, so a large file (a video) is held
// once, not also in the smaller buffers a growing string leaves behind.
// 0, or the errno of the failed read.
int read_to_end(int fd, std::string& out);

// Where `read_blocks` stopped: the offset after the last byte handed on, and
// 0 at the end of the file or the errno of the read that failed.
struct Stop {
  std::uint64_t at = 0;
  int error = 0;
};

// Reads the file from offset `at` to its end (or to offset `to`, when that
// comes first) through `buffer`, handing each piece read to
// `each(std::string_view)`; memory stays at the buffer's size however long the
// file is. The descriptor's own offset is not used.
template <class F>
Stop read_blocks(int fd, std::uint64_t at, std::span<char> buffer, F&& each, std::uint64_t to = UINT64_MAX) {
  while (at < to) {
    const std::size_t want = to - at < buffer.size() ? static_cast<std::size_t>(to - at) : buffer.size();
    ssize_t n = pread_some(fd, buffer.data(), want, at);
    if (n < 0) return {at, errno};
    if (n == 0) break;
    each(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    at += static_cast<std::uint64_t>(n);
  }
  return {at, 0};
}

// Writes all of `bytes` (at the descriptor's offset, or at the end with
// O_APPEND): 0, or the errno of the failed write.
int write_all(int fd, std::string_view bytes);
// Writes all of `bytes` at offset `at`: 0, or the errno of the failed write.
int pwrite_all(int fd, std::string_view bytes, std::uint64_t at);

// Creates or truncates `path` (`mode` before the umask for a new file), writes
// `bytes`, fsyncs and closes it; the file is durable when this returns. Throws
// std::system_error (the path in its text) on any failure.
void write_synced(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace io
}  // namespace common
