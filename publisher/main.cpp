// zarn-publish: makes and maintains a signed repository that zarn installs from.

#include <iostream>

#include "publisher/cli.hpp"

int main(int argc, char** argv) {
    return publisher::RunCommandLine(std::vector<std::string>(argv + 1, argv + argc), std::cout,
                                     std::cerr);
}
