#include "zarn/commands/patch.hpp"

#include "zarn/commands/progress_reporter.hpp"

namespace commands {

core::Status ExecutePatch(options::PatchOptions* options, const std::string& authToken,
                          const progress::PatchQueue& patchProgress,
                          const progress::FileQueue& fileProgress,
                          std::shared_ptr<const core::CancelContext> cancelContext) {
    ProgressScope scope(PATCH_STAGE_COUNT, patchProgress, fileProgress);
    (void)options;
    (void)authToken;
    (void)cancelContext;
    return core::fail("the patch operation is not finished yet");
}

core::Status cleanupDownloadedPatch(const repository::RepositoryConnector& repo,
                                    std::string_view sourceVersion,
                                    std::string_view targetVersion) {
    (void)repo;
    (void)sourceVersion;
    (void)targetVersion;
    return core::fail("not finished yet");
}

}  // namespace commands
