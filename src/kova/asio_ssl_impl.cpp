// The compiled part of Asio's TLS support, apart from the rest so that only what uses it links OpenSSL.
#include <boost/asio/ssl/impl/src.hpp>
