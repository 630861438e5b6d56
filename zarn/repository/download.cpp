#include "zarn/repository/download.hpp"

#include "common/core/try.hpp"
#include "zarn/repository/download_batch.hpp"

namespace zarn_repository {

core::Status fetchFiles(const std::vector<std::string>& fileUrls,
                        const std::vector<std::string>& relativePaths,
                        const std::string& absDestinationFolder, int nrWorkers,
                        const DownloadClient* client, const progress::RunContext& run) {
    download::httpLog().debug("Downloading {} files concurrently...", relativePaths.size());
    if (fileUrls.size() != relativePaths.size()) {
        return core::fail("{} addresses given for {} files", fileUrls.size(), relativePaths.size());
    }
    static const DownloadClient defaultClient;
    download::Batch batch(run.Cancel, absDestinationFolder, run.Files, nrWorkers,
                          client ? *client : defaultClient, fileUrls.size());
    for (std::size_t i = 0; i < fileUrls.size(); ++i) TRY(batch.add(fileUrls[i], relativePaths[i]));
    if (relativePaths.empty()) {
        download::httpLog().debug("Finished 0 files concurrently...");
        return {};
    }
    return batch.run();
}

}  // namespace zarn_repository
