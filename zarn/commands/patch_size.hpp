#pragma once
// The disk space a patch run would need.

#include <cstdint>
#include <string>

#include "common/core/error.hpp"
#include "common/progress/progress.hpp"
#include "zarn/options/options.hpp"

namespace commands {

// The margin on the space a patch needs (not on its dependencies).
inline constexpr double PATCH_SIZE_MARGIN = 1.03;

// Bytes of disk a patch to the options' version (or the newest) would need: the patch archive,
// its unpacked content (for a direct patch), the growth of the installation with the margin, and
// the installers of the dependencies the target version adds. Reads the installed version and the
// repository metadata and downloads nothing else. May be negative when the target is much smaller
// than the installed version. Closes the queues of `given` before it returns.
core::Result<std::int64_t> CalculatePatchSize(options::PatchSizeOptions* options,
                                              const std::string& authToken,
                                              const progress::RunContext& given);

}  // namespace commands
