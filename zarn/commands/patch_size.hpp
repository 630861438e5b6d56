#pragma once
// The disk space a patch run would need.

#include <cstdint>
#include <string>

#include "common/core/error.hpp"
#include "common/progress/progress.hpp"
#include "zarn/options/options.hpp"

namespace commands {

// Bytes of disk a patch to the options' version (or the newest) would need at its fullest moment,
// beyond what the installation takes now: the downloaded patch, new and decoded files beside
// their old copies, extracted deltas, with a margin, and the installers of the dependencies the
// target version adds (disk_room.hpp). The patch operation refuses a run that needs more than is
// free. Reads the installed version, the repository metadata and the target version's complete
// manifest (which it does not keep) and downloads nothing else. Never negative. Closes the queues
// of `given` before it returns.
core::Result<std::int64_t> CalculatePatchSize(options::PatchSizeOptions* options,
                                              const std::string& authToken,
                                              const progress::RunContext& given);

}  // namespace commands
