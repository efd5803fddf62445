#pragma once

// For owners that already use Asio (a WebSocket upgrade): the socket under an exchange. Include
// it only where Asio is already included.

#include <boost/asio/ip/tcp.hpp>

#include "http/server.h"

namespace tavrin::http {

// Takes the connection out of the server: the exchange ends, the server no longer counts or cuts
// the connection, and the socket stays on its I/O thread. Only from the request hook.
boost::asio::ip::tcp::socket TakeSocket(Exchange& exchange);

}  // namespace tavrin::http
