// Opening a connector: the fetcher that matches the repository type.

#include "common/files/files.hpp"
#include "orvane-log/log.hpp"
#include "zarn/repository/connector.hpp"
#include "zarn/repository/file_fetcher.hpp"
#include "zarn/repository/url_fetcher.hpp"

namespace repository {

core::Result<RepositoryConnector> NewRepository(
    const std::string& repository, const std::string& repositoryType, const std::string& appName,
    const std::string& destination, const std::string& backend, const std::string& authToken) {
    if (repositoryType == "cdn") {
        (void)backend;
        (void)authToken;
        return core::fail("contacting repo: cdn repositories are not supported yet");
    }
    if (repositoryType == "url") {
        auto connector = NewUrlRepository(repository, appName, destination);
        if (!connector) return core::wrapped("contacting repo: {}", connector.error());
        return connector;
    }
    if (repositoryType == "local") {
        auto connector = NewFileRepository(repository, appName, destination);
        if (!connector) return core::wrapped("contacting local repo: {}", connector.error());
        return connector;
    }
    return core::fail("unknown repository type {}", repositoryType);
}

core::Result<RepositoryConnector> NewFileRepository(const std::string& remoteLocation,
                                                    const std::string& appName,
                                                    const std::string& localPath) {
    auto exists = files::Exists(remoteLocation);
    if (!exists) return std::unexpected(exists.error());
    if (!*exists) return core::fail("directory does not exist: {}", remoteLocation);
    RepositoryConnector connector = NewPlainRepository(appName, localPath);
    connector.fetcher = std::make_shared<FileFetcher>(remoteLocation);
    return connector;
}

core::Result<RepositoryConnector> NewUrlRepository(const std::string& repository,
                                                   const std::string& appName,
                                                   const std::string& localPath) {
    auto fetcher = NewWebHttpFetcher(repository);
    if (!fetcher) return std::unexpected(fetcher.error());
    RepositoryConnector connector = NewPlainRepository(appName, localPath);
    connector.fetcher = std::move(*fetcher);
    return connector;
}

}  // namespace repository
