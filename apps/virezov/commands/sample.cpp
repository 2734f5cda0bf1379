/*
 * Returns zizada_vazuvora's script образец text; settings and context go unused.
 */
#include "commands/commands.hpp"
#include "zizada_vazuvora/scenario/script.hpp"

namespace virezov {

std::string образец(const Config&, const Context&) { return zizada_vazuvora::script::образец(); }

}  // namespace virezov
