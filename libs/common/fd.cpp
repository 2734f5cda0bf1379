/*
 * Implements the owned descriptor and the transfer loops declared with it. A system call
 * interrupted by a signal is reissued, and the whole-transfer writers keep going after a short
 * write until every byte is taken. Failures come back as errno values; only `pipe` and
 * `write_synced` throw. Descriptors opened here get O_CLOEXEC, and `write_synced` closes its file
 * through `Fd::close` so that a failed close is reported.
 */
#include "common/fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

namespace common {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check, moving an Fd into itself would close its descriptor in `reset` and then
  // take back -1.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

Fd Fd::open(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  // O_CLOEXEC is added whatever flags the caller passes. An open cut short by a signal is retried.
  do fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

void Fd::reset() {
  if (fd_ < 0) return;
  // errno is saved so that a close during error handling, such as in a destructor, cannot replace
  // the cause the caller is about to read.
  int saved = errno;
  ::close(fd_);
  fd_ = -1;
  errno = saved;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // Not retried on EINTR: the descriptor is gone either way, and a retry could
  // close one that another thread has opened since.
  int rc = ::close(fd_);
  fd_ = -1;
  // The errno of the failed close is read before anything else can change it.
  return rc == 0 ? 0 : errno;
}

namespace io {

Pipe pipe() {
  int fds[2];
  // pipe2 sets close-on-exec on both ends as it makes them.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  return {Fd(fds[0]), Fd(fds[1])};
}

ssize_t read_some(int fd, void* buf, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd, buf, size);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t pread_some(int fd, void* buf, std::size_t size, std::uint64_t at) {
  for (;;) {
    ssize_t n = ::pread(fd, buf, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

ssize_t send_some(int fd, const void* buf, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL makes a send to a vanished peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd, buf, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool read_line(int fd, std::string& line) {
  for (char c;;) {
    ssize_t n = read_some(fd, &c, 1);
    if (n <= 0) {
      // errno is cleared at the end of the stream, so callers can tell a plain end (0) from a
      // failed read.
      if (n == 0) errno = 0;
      return false;
    }
    if (c == '\n') return true;
    line += c;
  }
}

int read_to_end(int fd, std::string& out) {
  std::size_t used = out.size();
  struct stat st {};
  // Appending 300,000 bytes to "kept:" resizes the string to 300,005, and the reads then fill it
  // from offset 5.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.resize(used + static_cast<std::size_t>(st.st_size));
  char more[65536];  // past the expected length: the file grew, or has no length
  for (;;) {
    // Once the expected length is filled, or there was none, reads go to the stack buffer and are
    // appended. A file that grew is still read to its end, and only a read returning 0 stops the
    // loop.
    const bool full = used == out.size();
    ssize_t n = full ? read_some(fd, more, sizeof more) : read_some(fd, out.data() + used, out.size() - used);
    if (n < 0) {
      int err = errno;
      // On failure, the unfilled tail is dropped and the bytes read so far are kept.
      out.resize(used);
      return err;
    }
    if (n == 0) break;
    if (full) out.append(more, static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
  }
  // This trims the unused tail when the file shrank after fstat.
  out.resize(used);
  return 0;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

int pwrite_all(int fd, std::string_view bytes, std::uint64_t at) {
  while (!bytes.empty()) {
    ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    // Only the local offset advances; the descriptor's own offset is not touched.
    at += static_cast<std::uint64_t>(n);
  }
  return 0;
}

void write_synced(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  auto fail = [&](const char* what, int err) {
    throw std::system_error(err, std::generic_category(), fmt::format("{} {}", what, path.string()));
  };
  Fd f = Fd::open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) fail("cannot create", errno);
  if (int err = write_all(f.get(), bytes)) fail("cannot write", err);
  // The fsync comes before the close, and a failed close is also reported as "cannot write".
  if (::fsync(f.get()) != 0) fail("cannot sync", errno);
  if (int err = f.close()) fail("cannot write", err);
}

}  // namespace io
}  // namespace common
