// Boost.JSON's compiled part (error texts and the reader's helpers), built once here: code that reads
// JSON as it arrives includes <boost/json/basic_parser_impl.hpp> and links against this.
#include <boost/json/src.hpp>
