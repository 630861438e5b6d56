#pragma once
// Checks a repository the way zarn will: the key's certification by the root key, every
// signature, every manifest against the files it lists, the sizes in the document, and the
// operations and payloads of every patch archive. With `deep`, every patch is also applied in a
// scratch folder with zarn's own patch engine and the result compared with the target version's
// complete manifest.

#include <filesystem>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "publisher/make_patch.hpp"

namespace publisher {

struct VerifyOptions {
    std::filesystem::path root;
    std::filesystem::path rootPublicKey;  // the armoured root key zarn is built with
    bool deep = false;
    std::filesystem::path xdelta{};  // found on PATH when empty
};

// Every problem found, each naming the file and what differs; empty when the repository is
// sound. An error only when the check itself cannot run (no scratch folder, no xdelta3).
core::Result<std::vector<std::string>> Verify(const VerifyOptions& options,
                                              const Progress& progress);

}  // namespace publisher
