#pragma once
// The manifest the benchmarks read and write: `rows` entries shaped like a large installation's
// (paths in 97 folders, readable and writable files, every 50th a zip archive).

#include <string>

#include "common/manifest/manifest.hpp"

inline manifest::Manifest makeBenchManifest(int rows) {
    manifest::Manifest m;
    m.RepositoryName = "bench";
    m.HashAlgorithm = "sha256";
    m.FileEntries.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        manifest::FileEntry e;
        e.setPath("content/pack" + std::to_string(i % 97) + "/asset_" + std::to_string(i) + ".bin");
        e.Size = 1000 + i;
        e.setHash("47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=");
        e.Flags[manifest::FileFlag::READ] = true;
        e.Flags[manifest::FileFlag::WRITE] = true;
        if (i % 50 == 0) {
            e.Flags[manifest::FileFlag::COMPRESSED] = true;
            e.UncompressedSize = 4 * e.Size;
            e.setCompressionAlgorithm("zip");
        }
        m.AddFileEntry(std::move(e));
    }
    return m;
}
