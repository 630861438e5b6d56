// Linux: the kernel's socket tables (/proc/net/tcp and tcp6) give every TCP socket's two ends,
// its owner's user id and its inode; the process holding the inode is found among the open files
// of /proc/PID/fd (only those this process may look at: its own account's, or all as root).

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <sstream>

#include "common/files/files.hpp"
#include "zarn/daemon/endpoint_owner.hpp"

namespace zarn_daemon {

namespace {

constexpr std::uint64_t MAX_TABLE_BYTES = 64 * 1024 * 1024;
constexpr int TCP_LISTEN = 0x0A;

// An address as 16 bytes; an IPv4 address in its IPv4-mapped IPv6 form, so that a listener on
// "::" that took an IPv4 connection matches the IPv4 address zarn dialled.
using Address = std::array<unsigned char, 16>;

std::optional<Address> parseAddressText(const std::string& text) {
    Address bytes{};
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        bytes[10] = bytes[11] = 0xFF;
        std::memcpy(bytes.data() + 12, &v4, 4);
        return bytes;
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) return bytes;
    return std::nullopt;
}

// The table writes each 32-bit group of an address as the host-order number %08X.
std::optional<Address> parseTableAddress(std::string_view hex) {
    if (hex.size() != 8 && hex.size() != 32) return std::nullopt;
    unsigned char raw[16];
    for (std::size_t group = 0; group * 8 < hex.size(); ++group) {
        std::uint32_t word = 0;
        for (char c : hex.substr(group * 8, 8)) {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                     : -1;
            if (digit < 0) return std::nullopt;
            word = word << 4 | static_cast<std::uint32_t>(digit);
        }
        std::memcpy(raw + group * 4, &word, 4);
    }
    if (hex.size() == 8) {
        Address bytes{};
        bytes[10] = bytes[11] = 0xFF;
        std::memcpy(bytes.data() + 12, raw, 4);
        return bytes;
    }
    Address bytes;
    std::memcpy(bytes.data(), raw, 16);
    return bytes;
}

struct End {
    Address address{};
    std::uint16_t port = 0;
    bool operator==(const End&) const = default;
};

// "0100007F:C350" -> 127.0.0.1 port 50000.
std::optional<End> parseTableEnd(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto address = parseTableAddress(text.substr(0, colon));
    if (!address) return std::nullopt;
    unsigned long port = 0;
    try {
        port = std::stoul(std::string(text.substr(colon + 1)), nullptr, 16);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (port > 0xFFFF) return std::nullopt;
    return End{*address, static_cast<std::uint16_t>(port)};
}

struct Socket {
    End local;
    End remote;
    int state = 0;
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
};

std::vector<Socket> readTable(const char* path) {
    std::vector<Socket> sockets;
    auto text = files::ReadFile(path, MAX_TABLE_BYTES);
    if (!text) return sockets;  // no IPv6 on this system, say
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the column titles
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        std::uint64_t uid = 0, timeout = 0, inode = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode)) {
            continue;
        }
        auto localEnd = parseTableEnd(local);
        auto remoteEnd = parseTableEnd(remote);
        if (!localEnd || !remoteEnd) continue;
        int stateValue = 0;
        try {
            stateValue = std::stoi(state, nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        sockets.push_back(
            {*localEnd, *remoteEnd, stateValue, static_cast<std::uint32_t>(uid), inode});
    }
    return sockets;
}

// The process that has the socket inode open, where this process may look.
std::optional<std::int64_t> processHolding(std::uint64_t inode) {
    if (inode == 0) return std::nullopt;
    const std::string wanted = fmt::format("socket:[{}]", inode);
    auto processes = files::ReadDir("/proc");
    if (!processes) return std::nullopt;
    for (const auto& process : *processes) {
        if (process.name.empty() ||
            process.name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::string fdFolder = "/proc/" + process.name + "/fd";
        auto fds = files::ReadDir(fdFolder);
        if (!fds) continue;  // another account's process, or gone
        for (const auto& fd : *fds) {
            auto target = files::ReadLink(fdFolder + "/" + fd.name);
            if (target && *target == wanted) return std::stoll(process.name);
        }
    }
    return std::nullopt;
}

}  // namespace

core::Result<EndpointOwner> FindServerOwner(const TcpEnd& server, const TcpEnd& client) {
    auto serverAddress = parseAddressText(server.address);
    auto clientAddress = parseAddressText(client.address);
    if (!serverAddress || !clientAddress) {
        return core::fail("not a numeric address: {} or {}", server.address, client.address);
    }
    const End serverEnd{*serverAddress, server.port};
    const End clientEnd{*clientAddress, client.port};
    std::vector<Socket> sockets = readTable("/proc/net/tcp");
    std::vector<Socket> v6 = readTable("/proc/net/tcp6");
    sockets.insert(sockets.end(), v6.begin(), v6.end());
    if (sockets.empty()) return core::fail("the system's socket tables (/proc/net/tcp) are empty");

    const Socket* accepted = nullptr;
    const Socket* listener = nullptr;
    for (const auto& socket : sockets) {
        if (socket.local == serverEnd && socket.remote == clientEnd) accepted = &socket;
        if (socket.state == TCP_LISTEN && socket.local.port == server.port) listener = &socket;
    }
    if (!accepted) {
        return core::fail("no socket at {}:{} is connected to {}:{}", server.address, server.port,
                          client.address, client.port);
    }
    EndpointOwner owner;
    owner.account = fmt::format("user {}", accepted->uid);
    owner.sameAccount = accepted->uid == getuid();
    // A connection the listener has not accepted yet has no inode of its own: the listener's
    // process is the one that will take it.
    owner.pid = processHolding(accepted->inode);
    if (!owner.pid && listener) owner.pid = processHolding(listener->inode);
    return owner;
}

}  // namespace zarn_daemon
