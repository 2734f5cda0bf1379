/*
 * Prints for Google Test: "no error" or the quoted text.
 */
#include "common/error_text.hpp"

#include <ostream>

namespace common {

void PrintTo(const ErrorText& error, std::ostream* out) {
  if (error) *out << "error \"" << *error << '"';
  else *out << "no error";
}

}  // namespace common
