// The zarn command line with the real local operations, trusting the sandbox root key that signs
// the test repositories (the zarn program of a development build trusts only the production
// root). Tests start it as a child process where they need a whole zarn run they can kill.
//   zarn_host [global options] <verb> [verb options]

#include <iostream>
#include <string>
#include <vector>

#include "tests/repo_builder/signer.hpp"
#include "zarn/commands/operations.hpp"
#include "zarn/repository/connector.hpp"
#include "zarn/zarn.console/dispatch.hpp"

int main(int argc, char** argv) {
    auto root = repo_builder::sandboxRootKey();
    if (!root) return 2;
    zarn_repository::SetRootPublicKey(*root);
    console::Operations operations = console::unavailableOperations();
    static_cast<commands::Operations&>(operations) = commands::localOperations();
    const std::vector<std::string> args(argv, argv + argc);
    return console::Main(args, operations, std::cout, std::cerr);
}
