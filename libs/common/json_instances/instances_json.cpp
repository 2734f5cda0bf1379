// The explicit instantiations that json_instances/nlohmann/json.hpp declares,
// a few to a unit so that none is long to compile: here the value type `json`.
#include <nlohmann/json.hpp>

NLOHMANN_JSON_NAMESPACE_BEGIN
template class basic_json<>;
NLOHMANN_JSON_NAMESPACE_END
