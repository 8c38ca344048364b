// This process's own sockets, found by port, for tests that look at a client's descriptor.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace vexmoor::test {

enum class SocketEnd { local, peer };

// The descriptors whose IPv4 socket has `port` at the given end.
inline std::vector<int> sockets_with_port(std::uint16_t port, SocketEnd end)
{
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        auto* raw = reinterpret_cast<sockaddr*>(&address);
        const int rc =
            end == SocketEnd::local ? getsockname(fd, raw, &length) : getpeername(fd, raw, &length);
        if (rc == 0 && address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            found.push_back(fd);
    }
    return found;
}

} // namespace vexmoor::test
