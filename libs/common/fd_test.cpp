/*
 * Exercises the descriptor helpers on real files, pipes and a socket pair inside a temporary
 * folder. It covers whole reads of a file larger than the read-ahead buffer and of a pipe fed by
 * another thread, and line reads that stop at each newline. It also covers ranged block reads,
 * positioned and offset writes, and synced replacement with its mode and error text. A send to a
 * closed peer and the ownership rules of Fd are checked last. Results are checked through returned
 * errno values and errno itself.
 */
#include "common/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/testsupport.hpp"

namespace common {
namespace common_fd_test {

namespace fs = std::filesystem;

// Bytes that show a piece lost, doubled or moved: no two windows alike.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // For example, i = 2 gives 262 & 0xFF = 6. The term i*131 alone repeats every 256 bytes, and
  // i/251 shifts it by one every 251 bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

TEST(FdRead, ToTheEndOfFilesAndOfStreamsWithoutALength) {
  testsupport::TempDir dir;
  const std::string big = pattern(300'000);  // past the 64 KiB read-ahead buffer
  testsupport::write_file(dir / "big", big);
  Fd f = Fd::open(dir / "big", O_RDONLY);
  ASSERT_TRUE(f);
  std::string out = "kept:";
  EXPECT_EQ(io::read_to_end(f.get(), out), 0);
  EXPECT_EQ(out, "kept:" + big);

  // A pipe has no length: everything comes through the growing buffer.
  io::Pipe p = io::pipe();
  // The write end is moved into the thread, so it closes when the thread finishes. The reader then
  // sees the end of the stream; if the end stayed open here, `read_to_end` would wait forever.
  std::thread writer([&, w = std::move(p.write)] { EXPECT_EQ(io::write_all(w.get(), big), 0); });
  std::string streamed;
  EXPECT_EQ(io::read_to_end(p.read.get(), streamed), 0);
  writer.join();
  EXPECT_EQ(streamed, big);

  // A folder opens read-only, but reading it fails with EISDIR, and `none` is trimmed back to
  // empty.
  Fd folder = Fd::open(dir.path(), O_RDONLY);
  std::string none;
  EXPECT_EQ(io::read_to_end(folder.get(), none), EISDIR);
  EXPECT_EQ(none, "");

  EXPECT_FALSE(Fd::open(dir / "missing", O_RDONLY));
  EXPECT_EQ(errno, ENOENT);
}

TEST(FdRead, LinesLeaveWhatFollowsInTheStream) {
  io::Pipe p = io::pipe();
  ASSERT_EQ(io::write_all(p.write.get(), "first\n\nlast"), 0);
  // Closing the only write end lets the third `read_line` reach the end of the stream.
  p.write.reset();
  std::string line = "kept:";
  EXPECT_TRUE(io::read_line(p.read.get(), line));
  EXPECT_EQ(line, "kept:first");
  line.clear();
  EXPECT_TRUE(io::read_line(p.read.get(), line));
  EXPECT_EQ(line, "");
  EXPECT_FALSE(io::read_line(p.read.get(), line));
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(line, "last") << "an unended last line is still handed over";

  testsupport::TempDir dir;
  Fd folder = Fd::open(dir.path(), O_RDONLY);
  line.clear();
  // A read on a folder fails, so `read_line` returns false with errno EISDIR.
  EXPECT_FALSE(io::read_line(folder.get(), line));
  EXPECT_EQ(errno, EISDIR);
}

TEST(FdRead, BlocksCoverTheRangeAskedForInOrder) {
  testsupport::TempDir dir;
  const std::string text = pattern(10'000);
  testsupport::write_file(dir / "f", text);
  Fd f = Fd::open(dir / "f", O_RDONLY);
  // The cases read the whole file in 7-byte pieces, start mid-file, and stop at offset 50. They
  // also run past the end with a 1-byte buffer, start exactly at the end, and ask for the empty
  // range 50..50.
  struct Case {
    std::uint64_t from, to;
    std::size_t buffer;
  } cases[] = {{0, UINT64_MAX, 7}, {3, UINT64_MAX, 4096},   {3, 50, 7},
               {9'999, 20'000, 1}, {10'000, UINT64_MAX, 8}, {50, 50, 8}};
  for (const auto& c : cases) {
    std::vector<char> buffer(c.buffer);
    std::string got;
    std::size_t pieces = 0;
    auto stop = io::read_blocks(
        f.get(), c.from, buffer,
        [&](std::string_view piece) {
          EXPECT_LE(piece.size(), c.buffer);
          got.append(piece);
          ++pieces;
        },
        c.to);
    // The stop offset is the smaller of `to` and the file size. For {9'999, 20'000, 1} it is
    // 10,000, after one 1-byte piece.
    const std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(c.to, text.size()));
    EXPECT_EQ(stop.error, 0);
    EXPECT_EQ(stop.at, end) << c.from;
    EXPECT_EQ(got, text.substr(c.from, end - c.from)) << c.from << " " << c.to;
    // This is at least ceil(length / buffer) pieces, since reads may return fewer bytes. For {3,
    // 50, 7}: (47 + 6) / 7 = 7.
    EXPECT_GE(pieces, (end - c.from + c.buffer - 1) / c.buffer);
  }
  Fd folder = Fd::open(dir.path(), O_RDONLY);
  std::vector<char> buffer(8);
  EXPECT_EQ(io::read_blocks(folder.get(), 0, buffer, [](std::string_view) { ADD_FAILURE(); }).error, EISDIR);
}

TEST(FdWrite, WholeBytesAtTheirPlaceAndSyncedFiles) {
  testsupport::TempDir dir;
  const fs::path file = dir / "f";
  Fd f = Fd::open(file, O_RDWR | O_CREAT, 0600);
  ASSERT_TRUE(f);
  EXPECT_EQ(io::write_all(f.get(), "0123456789"), 0);
  // This overwrites "34" at offsets 3 and 4.
  EXPECT_EQ(io::pwrite_all(f.get(), "ab", 3), 0);
  EXPECT_EQ(io::write_all(f.get(), "!"), 0);  // the offset is the file's own, not moved by pwrite
  EXPECT_EQ(f.close(), 0);
  EXPECT_FALSE(f);
  EXPECT_EQ(testsupport::read_file(file), "012ab56789!");

  Fd reader = Fd::open(file, O_RDONLY);
  // A write on a read-only descriptor returns EBADF instead of throwing.
  EXPECT_EQ(io::write_all(reader.get(), "x"), EBADF);

  // A file written synced replaces a longer one whole and is created with the mode.
  io::write_synced(file, "short");
  EXPECT_EQ(testsupport::read_file(file), "short");
  // With umask 022 the requested 0640 loses nothing (0640 & ~022 = 0640), so stat should see
  // exactly 0640.
  const mode_t old = ::umask(022);
  io::write_synced(dir / "new", "", 0640);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  try {
    io::write_synced(dir / "no" / "such" / "folder", "x");
    ADD_FAILURE() << "written into a missing folder";
  } catch (const std::system_error& e) {
    // Opening fails because the parent folders are missing, and the message names the path.
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_NE(std::string(e.what()).find((dir / "no").string()), std::string::npos) << e.what();
  }
}

TEST(FdWrite, ASocketWhosePeerIsGoneFailsWithoutASignal) {
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
  Fd mine(ends[0]), theirs(ends[1]);
  // While the peer is open, the socket takes both bytes.
  EXPECT_EQ(io::send_some(mine.get(), "ab", 2), 2);
  theirs.reset();
  // SIGPIPE's default action would end the test process here.
  EXPECT_EQ(io::send_some(mine.get(), "cd", 2), -1);
  EXPECT_EQ(errno, EPIPE);
}

TEST(FdOwner, ClosesOnceAndKeepsTheCallersErrno) {
  io::Pipe p = io::pipe();
  const int fd = p.read.get();
  // Both pipe ends are close-on-exec.
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  Fd moved = std::move(p.read);
  EXPECT_FALSE(p.read);
  EXPECT_EQ(moved.get(), fd);
  errno = EAGAIN;
  moved.reset();
  EXPECT_EQ(errno, EAGAIN);
  // fcntl fails on a closed descriptor, which shows that `reset` closed it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed";
  // Closing an empty Fd is a success with nothing to do.
  EXPECT_EQ(Fd().close(), 0);
}

}  // namespace common_fd_test
}  // namespace common
