// zarn's daemon with the real operations, trusting the sandbox root key that signs the test
// repositories (the zarn program of a development build trusts only the production root). It
// ends the way zarn does: 0 after a shutdown or when the launcher goes away, 1 when it cannot
// connect.
//   daemon_host <port> [xdelta]
// With a second argument, that path is the configuration's XDeltaPath: the only xdelta program
// a command may name, and the one it gets when it names none.

#include <cstdio>
#include <cstdlib>

#include "tests/repo_builder/signer.hpp"
#include "zarn/commands/operations.hpp"
#include "zarn/commands/patch.hpp"
#include "zarn/commands/versions.hpp"
#include "zarn/daemon/daemon.hpp"
#include "zarn/options/config.hpp"
#include "zarn/repository/connector.hpp"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    if (argc == 3) options::Conf.XDeltaPath = argv[2];
    auto root = repo_builder::sandboxRootKey();
    if (!root) return 2;
    zarn_repository::SetRootPublicKey(*root);
    commands::Operations operations = commands::unavailableOperations();
    operations.patch = commands::ExecutePatch;
    operations.versions = commands::GetVersionsJson;
    return zarn_daemon::Start(std::atoi(argv[1]), operations) ? 0 : 1;
}
