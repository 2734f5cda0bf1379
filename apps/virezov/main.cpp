#include "dispatch.hpp"

int main(int argc, char** argv) { return virezov::main(argc, argv); }
