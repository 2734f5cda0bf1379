// nlohmann-json's own header, then explicit instantiation declarations of what
// nearly every unit of the tree instantiates of it: the two value types `json`
// and `ordered_json`, their writer, and the parser and scanner of the two
// inputs the tree parses (a character range, a std::string).
//
// This folder comes before the system's in the include path of everything that
// links `common`, so `#include <nlohmann/json.hpp>` reaches this file. Without
// it every unit compiled its own copy of those functions (a quarter of the
// machine code of a test unit, a fifth of a library unit's); with it they are
// compiled once, in json_instances/*.cpp of `common`, and the other units only
// call them. What is declared here must be instantiated there, and the reverse.
#pragma once
// A stand-in for a system header: #include_next is an extension, which the
// tree's -Wpedantic would refuse in a header of ours.
#pragma GCC system_header

#include_next <nlohmann/json.hpp>

#include <string>

NLOHMANN_JSON_NAMESPACE_BEGIN

extern template class basic_json<>;
extern template class basic_json<ordered_map>;

namespace detail {
extern template class serializer<json>;
extern template class serializer<ordered_json>;
extern template class lexer<json, iterator_input_adapter<const char*>>;
extern template class parser<json, iterator_input_adapter<const char*>>;
extern template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class json_sax_dom_parser<json>;
extern template class json_sax_dom_callback_parser<json>;
}  // namespace detail

NLOHMANN_JSON_NAMESPACE_END
