// Writes the small signed example repository (versions 1.0 and 1.1 with real patches, signed with
// the sandbox test keys) into a folder, for the demo and for trying the query verbs by hand.

#include <cstdio>

#include "tests/repo_builder/repo_builder.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    if (auto built = repo_builder::Build(repo_builder::ExampleRepo(), argv[1]); !built) {
        std::fprintf(stderr, "error: %s\n", built.error().message().c_str());
        return 1;
    }
    std::printf("example repository written to %s\n", argv[1]);
    return 0;
}
