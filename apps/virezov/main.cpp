#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::fputs("Usage: virezov <COMMAND>\n", stdout);
  return 0;
}
