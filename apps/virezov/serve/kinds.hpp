// The executor's table of work kinds: every library's own table, joined.
// A new kind goes into its library's table (common/work.hpp); only a library
// that had no table yet adds one line in kinds.cpp.
#pragma once

#include "serve/daemon.hpp"
#include "serve/work.hpp"

namespace virezov {

Handlers work_kinds(Daemon& daemon);

}  // namespace virezov
