// Who holds the launcher's end of a loopback connection: a listener of this process, of a child
// process, and (where the test runs as root) of a child that runs as another account.

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#ifndef _WIN32
#include <unistd.h>

#include "tests/daemon/child_listener.hpp"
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
    auto owner = FindServerOwner(server, self);
    if (owner && owner->unnamed) GTEST_SKIP() << "this system names no owner of a TCP endpoint";
    EXPECT_FALSE(owner);
    auto checked = CheckServerOwner(server, self);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().message().find("cannot tell who listens on"), std::string::npos);
}

#ifndef _WIN32

using daemon_test::ChildListener;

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
