#include "zarn/commands/patch_dependencies.hpp"

namespace commands {

core::Result<std::vector<repository::DependencyExeInfo>> determineNewDependencies(
    const std::vector<repository::Dependency>&, const std::vector<repository::Dependency>&) {
    return core::fail("not finished yet");
}

core::Status executePatchDependencies(std::stop_token, repository::RepositoryConnector&,
                                      const std::vector<repository::Dependency>&,
                                      const std::vector<repository::Dependency>&,
                                      const std::string&, const progress::FileQueue&,
                                      const progress::StageQueue&) {
    return core::fail("not finished yet");
}

}  // namespace commands
