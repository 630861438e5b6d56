// Prints the hash text of one file as manifests record it, for run.sh, which times the whole
// process beside `openssl dgst -sha256` on the same file.
//
//   hash_file <file>

#include <cstdio>

#include "common/files/files.hpp"
#include "common/integrity/hash.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: hash_file <file>\n");
        return 2;
    }
    auto file = files::Open(argv[1]);
    if (!file) {
        std::fprintf(stderr, "%s\n", file.error().message().c_str());
        return 1;
    }
    auto hash = integrity::GenerateHash(integrity::readerOf(*file), integrity::HASH_SHA256);
    if (!hash) {
        std::fprintf(stderr, "%s\n", hash.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", hash->c_str());
    return 0;
}
