// Pushes a file through the upload inbox the way a link session does: offer,
// chunks of 1 MiB read from the file as they would arrive, then finish.
// Usage: inbox_bench FILE SHA256 INBOX_DIR
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/fd.hpp"
#include "duvovo_zazi/inbox/transfer.hpp"

int main(int argc, char** argv) {
  namespace transfer = duvovo_zazi::transfer;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s FILE SHA256 INBOX_DIR\n", argv[0]);
    return 2;
  }
  common::Fd f = common::Fd::open(argv[1], O_RDONLY);
  if (!f) {
    std::perror(argv[1]);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  transfer::Inbox inbox(argv[3]);
  transfer::Artifact a{argv[2], "upload.bin", static_cast<std::uint64_t>(::lseek(f.get(), 0, SEEK_END))};
  auto reply = inbox.offer(a);
  std::uint64_t at = reply.kind == transfer::Reply::Kind::Need ? reply.from : a.size;
  std::vector<char> chunk(1 << 20);
  while (at < a.size) {
    // The inbox says where the next chunk starts, as a node is told.
    ssize_t n = common::io::pread_some(f.get(), chunk.data(), chunk.size(), at);
    if (n <= 0) {
      std::perror("read");
      return 1;
    }
    at = inbox.write(a, at, std::string_view(chunk.data(), static_cast<std::size_t>(n)));
  }
  auto outcome = inbox.finish(a);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (outcome.kind != transfer::Outcome::Kind::Stored) {
    std::fprintf(stderr, "upload failed verification\n");
    return 1;
  }
  std::printf("%.3f\n", secs);
  return 0;
}
