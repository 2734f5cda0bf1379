// The one compiled copy of Asio's implementation; every other unit is built
// with BOOST_ASIO_SEPARATE_COMPILATION and includes its declarations only.
#include <boost/asio/impl/src.hpp>
