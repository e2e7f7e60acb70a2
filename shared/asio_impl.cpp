// The one translation unit that compiles Asio, Asio-SSL and Beast. Every other file includes their
// headers only, which keeps the heavy template code out of the rest of the build.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
