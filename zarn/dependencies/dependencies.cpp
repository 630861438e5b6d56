#include "zarn/dependencies/dependencies.hpp"

namespace dependencies {

std::string GetDependencyPath(std::string_view version) {
    return std::string(version) + "/_dependencies";
}

core::Status Apply(const std::string&, const std::string&,
                   const std::vector<repository::DependencyExeInfo>&, const GetExecutorFunc&,
                   const progress::StageQueue&, std::int64_t, std::stop_token) {
    return core::fail("not finished yet");
}

core::Status applyExe(const std::string&, const std::vector<std::string>&,
                      const std::vector<double>&, const GetExecutorFunc&) {
    return core::fail("not finished yet");
}

core::Result<executor::ExecutorPtr> GetExecutor(const std::string&,
                                                const std::vector<std::string>&) {
    return core::fail("not finished yet");
}

}  // namespace dependencies
