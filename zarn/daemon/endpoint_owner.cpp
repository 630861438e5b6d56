/*
 * Turns the lookup of FindServerOwner into a verdict on the connection: a failed lookup or a
 * differing account is an error, an unnamed owner only a warning.
 */
#include "zarn/daemon/endpoint_owner.hpp"

#include "zarn/daemon/daemon_state.hpp"

namespace zarn_daemon {

core::Status CheckServerOwner(const TcpEnd& server, const TcpEnd& client) {
    auto owner = FindServerOwner(server, client);
    if (!owner) {
        return core::wrapped("cannot tell who listens on {}:{}, refusing its commands: {}",
                             server.address, server.port, owner.error());
    }
    if (owner->sameAccount) return {};
    // Such an owner has sameAccount false too, so without this test first it would be refused
    // below.
    if (owner->unnamed) {
        log().warning(
            "this system does not say who listens on {}:{}; the launcher's account cannot be "
            "checked",
            server.address, server.port);
        return {};
    }
    // With a pid the text reads "user 1000, process 4242", without one "user 1000".
    const std::string process = owner->pid ? fmt::format(", process {}", *owner->pid) : "";
    return core::fail(
        "the listener on {}:{} belongs to another account ({}{}), not to the one that started "
        "zarn: refusing its commands",
        server.address, server.port, owner->account, process);
}

}  // namespace zarn_daemon
