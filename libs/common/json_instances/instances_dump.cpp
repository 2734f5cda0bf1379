// The explicit instantiations that json_instances/nlohmann/json.hpp declares,
// a few to a unit so that none is long to compile: here the writer of `json`.
#include <nlohmann/json.hpp>

NLOHMANN_JSON_NAMESPACE_BEGIN
template class detail::serializer<json>;
NLOHMANN_JSON_NAMESPACE_END
