// The explicit instantiations that json_instances/nlohmann/json.hpp declares,
// a few to a unit so that none is long to compile: here `ordered_json` and its writer.
#include <nlohmann/json.hpp>

NLOHMANN_JSON_NAMESPACE_BEGIN
template class basic_json<ordered_map>;
template class detail::serializer<ordered_json>;
NLOHMANN_JSON_NAMESPACE_END
