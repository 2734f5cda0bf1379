// Takes the spending reservation in the state folder given as the first
// argument, says "held" on standard output and keeps it until its standard
// input ends. A refusal is printed as "отказ: {text}" with exit status 2.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "common/fd.hpp"
#include "dedivu_duze/spending/ceiling.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: spend_lock_holder STATE PRICE\n");
    return 64;
  }
  namespace spend = dedivu_duze::spend;
  try {
    spend::Бронь held = spend::бронь(argv[1], std::stod(argv[2]));
    std::printf("held\n");
    std::fflush(stdout);
    char buf[64];
    while (common::io::read_some(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
  } catch (const spend::Отказ& e) {
    std::printf("отказ: %s\n", e.what());
    return 2;
  }
  return 0;
}
