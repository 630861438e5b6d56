#pragma once
// Who holds the other end of a loopback TCP connection. The daemon connects out to a port on
// 127.0.0.1; any local account can listen there, so before it takes a single command the daemon
// asks the operating system who owns the socket it is talking to.

#include <cstdint>
#include <optional>
#include <string>

#include "common/core/error.hpp"

namespace zarn_daemon {

// One end of a TCP connection: a numeric address ("127.0.0.1", "::1") and a port.
struct TcpEnd {
    std::string address;
    std::uint16_t port = 0;
};

struct EndpointOwner {
    // How the operating system names the owning account ("user 1000", or a SID on Windows).
    std::string account;
    // True when that account is the one this process runs for (its real user).
    bool sameAccount = false;
    // The owning process, where the system tells it to this process.
    std::optional<std::int64_t> pid;
    // The system lists the endpoint but names no owner for it (Wine's TCP table gives every
    // connection process 0; Windows itself names one for every live connection).
    bool unnamed = false;
};

// The owner of the socket at `server` that is connected to `client`: the listener's accepted
// end of the connection `client` made (on Linux from /proc/net/tcp and tcp6 and the processes'
// open files, on Windows from the TCP table with owning processes).
core::Result<EndpointOwner> FindServerOwner(const TcpEnd& server, const TcpEnd& client);

// Succeeds when the server end of the connection belongs to this process's account; fails with
// an error that names the owner otherwise, or when the endpoint cannot be found. Where the system
// lists the endpoint without naming its owner, it succeeds with a WARNING that says so.
core::Status CheckServerOwner(const TcpEnd& server, const TcpEnd& client);

}  // namespace zarn_daemon
