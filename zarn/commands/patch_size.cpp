#include "zarn/commands/patch_size.hpp"

#include "zarn/commands/progress_reporter.hpp"

namespace commands {

core::Result<std::int64_t> CalculatePatchSize(options::PatchSizeOptions* options,
                                              const std::string& authToken,
                                              const progress::PatchQueue& patchProgress,
                                              const progress::FileQueue& fileProgress) {
    ProgressScope scope(QUERY_STAGE_COUNT, patchProgress, fileProgress);
    (void)options;
    (void)authToken;
    return core::fail("the patch size calculation is not finished yet");
}

}  // namespace commands
