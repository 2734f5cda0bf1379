// Percent-encoding for URLs and HTML forms.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common::url {

// Every byte but the unreserved ones (letters, digits, "-", ".", "_", "~") as
// "%XX" with upper-case hex: a path segment or a query value that cannot reach
// another segment, parameter or fragment, whatever it holds.
std::string encode(std::string_view text);

// One path segment: `encode`, and "." too, so that "." or ".." stays a name
// and is never taken as a step within the path.
std::string segment(std::string_view text);

// An application/x-www-form-urlencoded body: the fields in the given order,
// "name=value" joined by "&", names and values encoded as above.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace common::url
