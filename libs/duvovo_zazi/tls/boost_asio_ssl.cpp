// The one compiled copy of asio::ssl's implementation, beside the TLS module
// that owns the link with OpenSSL (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>
