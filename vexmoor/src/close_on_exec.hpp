// Sockets opened close-on-exec in the call that makes them (SOCK_CLOEXEC). Asio opens its sockets
// without the flag, and setting it afterwards leaves a window: WebKit starts its helper processes
// from another thread of this process, and a child started in between would inherit the socket.
#pragma once

#include <boost/asio/basic_socket.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace vexmoor {

// Opens `socket` (closed) for `protocol`, close-on-exec.
template <class Protocol, class Executor>
void open_close_on_exec(boost::asio::basic_socket<Protocol, Executor>& socket, const Protocol& protocol,
                        boost::system::error_code& ec)
{
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        ec.assign(errno, boost::system::system_category());
        return;
    }
    socket.assign(protocol, fd, ec);
    if (ec)
        ::close(fd);
}

} // namespace vexmoor
