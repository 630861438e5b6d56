// Who holds the launcher's end of a loopback connection: a listener of this process, of a child
// process, and (where the test runs as root) of a child that runs as another account.

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "zarn/daemon/endpoint_owner.hpp"

namespace {

using zarn_daemon::CheckServerOwner;
using zarn_daemon::FindServerOwner;
using zarn_daemon::TcpEnd;

std::int64_t ownPid() {
#ifdef _WIN32
    return static_cast<std::int64_t>(GetCurrentProcessId());
#else
    return getpid();
#endif
}

// The two ends of a client socket, as the daemon passes them: the server's, then its own.
std::pair<TcpEnd, TcpEnd> endsOf(const asio::ip::tcp::socket& client) {
    const auto remote = client.remote_endpoint();
    const auto local = client.local_endpoint();
    return {{remote.address().to_string(), remote.port()},
            {local.address().to_string(), local.port()}};
}

TEST(EndpointOwner, ListenerOfThisProcessIsOurs) {
    struct Case {
        const char* listenOn;
        bool accept;
    };
    // A launcher that listens on all interfaces takes the IPv4 connection on an IPv6 socket; one
    // that has not accepted the connection yet still owns it.
    std::vector<Case> cases = {{"127.0.0.1", true}, {"127.0.0.1", false}};
#ifndef _WIN32
    cases.push_back({"::", true});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listenOn) + (c.accept ? " accepted" : " not accepted"));
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(
            io, asio::ip::tcp::endpoint(asio::ip::make_address(c.listenOn), 0));
        asio::ip::tcp::socket client(io);
        client.connect({asio::ip::make_address_v4("127.0.0.1"), acceptor.local_endpoint().port()});
        asio::ip::tcp::socket served(io);
        if (c.accept) acceptor.accept(served);

        const auto [server, self] = endsOf(client);
        auto owner = FindServerOwner(server, self);
        ASSERT_TRUE(owner) << owner.error().message();
        EXPECT_TRUE(CheckServerOwner(server, self));
        if (owner->unnamed) GTEST_SKIP() << "this system names no owner of a TCP endpoint (Wine)";
        EXPECT_TRUE(owner->sameAccount) << owner->account;
        ASSERT_TRUE(owner->pid);
        EXPECT_EQ(*owner->pid, ownPid());
    }
}

TEST(EndpointOwner, NoSuchConnectionIsRefused) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address_v4("127.0.0.1"), acceptor.local_endpoint().port()});
    auto [server, self] = endsOf(client);
    self.port = static_cast<std::uint16_t>(self.port + 1);  // a client end nobody connected from
    EXPECT_FALSE(FindServerOwner(server, self));
    auto checked = CheckServerOwner(server, self);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message().find("cannot tell who listens on"), std::string::npos);
}

#ifndef _WIN32

// A child process that listens on a loopback port (as `uid` when given), tells the port through
// a pipe and waits, without accepting, until the pipe back to it closes.
class ChildListener {
public:
    explicit ChildListener(std::optional<uid_t> uid) {
        int toParent[2], toChild[2];
        if (pipe(toParent) != 0 || pipe(toChild) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(toParent[0]);
            close(toChild[1]);
            if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(2);
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t size = sizeof address;
            if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(fd, 4) != 0 ||
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
                _exit(3);
            }
            const std::uint16_t port = ntohs(address.sin_port);
            if (write(toParent[1], &port, sizeof port) != sizeof port) _exit(4);
            char ignored;
            (void)read(toChild[0], &ignored, 1);
            _exit(0);
        }
        close(toParent[1]);
        close(toChild[0]);
        release_ = toChild[1];
        if (read(toParent[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        close(toParent[0]);
    }
    ~ChildListener() {
        close(release_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    std::uint16_t port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    std::uint16_t port_ = 0;
};

TEST(EndpointOwner, ListenerOfAChildProcessIsFoundWithItsProcess) {
    ChildListener child(std::nullopt);
    ASSERT_NE(child.port(), 0);
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address_v4("127.0.0.1"), child.port()});
    const auto [server, self] = endsOf(client);
    auto owner = FindServerOwner(server, self);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_TRUE(owner->sameAccount);
    ASSERT_TRUE(owner->pid);
    EXPECT_EQ(*owner->pid, child.pid());
    EXPECT_TRUE(CheckServerOwner(server, self));
}

TEST(EndpointOwner, ListenerOfAnotherAccountIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another account needs root";
    constexpr uid_t NOBODY = 65534;
    ChildListener child(NOBODY);
    ASSERT_NE(child.port(), 0);
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect({asio::ip::make_address_v4("127.0.0.1"), child.port()});
    const auto [server, self] = endsOf(client);
    auto owner = FindServerOwner(server, self);
    ASSERT_TRUE(owner) << owner.error().message();
    EXPECT_FALSE(owner->sameAccount);
    EXPECT_EQ(owner->account, "user 65534");
    auto checked = CheckServerOwner(server, self);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(),
              fmt::format("the listener on 127.0.0.1:{} belongs to another account (user 65534, "
                          "process {}), not to the one that started zarn: refusing its commands",
                          child.port(), child.pid()));
}

#endif

}  // namespace
