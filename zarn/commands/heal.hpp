#pragma once
// The verify and heal operations: what differs between an installation and the signed complete
// manifest of its version, and the repair of just that.

#include <optional>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "common/progress/progress.hpp"
#include "zarn/commands/damage.hpp"
#include "zarn/commands/in_progress.hpp"
#include "zarn/options/options.hpp"

namespace commands {

struct VerifyReport {
    std::string version;  // the installed version ("-1" when none)
    std::vector<Difference> differences;
    std::optional<InProgressRecord> interrupted;  // an in-progress record was found
    // Working folders a cut-off run left in the application folder (the next patch or heal
    // removes them).
    std::vector<std::string> leftovers;
    // Temporary files and links a cut-off repair left beside the entries it was writing (the
    // next repair removes them).
    std::vector<std::string> temporaries;

    bool intact() const {
        return differences.empty() && !interrupted && leftovers.empty() && temporaries.empty();
    }
};

// Checks the installation against the stored complete manifest of the installed version, whose
// signature and repository key (against the root key) are verified first. Reads nothing from a
// repository and changes nothing. While the files are checked, a "verifying" record (files and
// bytes checked of all) goes on the context's patch queue at most ten times a second and once at
// the end, and one file record per checked file on its file queue; the caller closes them.
core::Result<VerifyReport> VerifyInstallation(options::VerifyOptions* options,
                                              const progress::RunContext& run = {});

// Repairs the installed version (or, after an interrupted update, its target version) from the
// repository: only damaged entries are fetched from the version's full-install patch. Writes the
// version file and removes the in-progress record once everything matches. Closes the queues of
// `given`.
core::Status ExecuteHeal(options::HealOptions* options, const std::string& authToken,
                         const progress::RunContext& given);

}  // namespace commands
