// Opening a connector: the fetcher that matches the repository type.

#include "common/core/try.hpp"
#include "common/files/files.hpp"
#include "orvane-log/log.hpp"
#include "zarn/repository/connector.hpp"
#include "zarn/repository/file_fetcher.hpp"
#include "zarn/repository/highwinds_fetcher.hpp"
#include "zarn/repository/limits.hpp"
#include "zarn/repository/url_fetcher.hpp"

namespace zarn_repository {

// Every download of a connector's fetcher is capped (limits.hpp).
void capDownloads(RepositoryConnector& connector, std::shared_ptr<Fetcher> fetcher,
                  std::string source) {
    connector.fetcher_ = std::move(fetcher);
    connector.source_ = std::move(source);
    connector.sizeCaps_ = std::make_shared<SizeCaps>();
    connector.fetcher_->SetSizeCaps(connector.sizeCaps_);
}

// Names match exactly, case included: "cdn" gives Cdn, while "CDN" or an empty name ends in the
// error.
core::Result<RepositoryType> ParseRepositoryType(std::string_view name) {
    if (name == "cdn") return RepositoryType::Cdn;
    if (name == "url") return RepositoryType::Url;
    if (name == "local") return RepositoryType::Local;
    return core::fail("unknown repository type {}", name);
}

// Only the Cdn case reads backend and authToken; for the other two types these fields are ignored.
// An opener's error is wrapped so that it also says what was being contacted.
core::Result<RepositoryConnector> NewRepository(const RepositorySource& source,
                                                const std::string& appName,
                                                const std::string& destination) {
    switch (source.type) {
        case RepositoryType::Cdn: {
            auto connector =
                NewHighwindsRepository(source.location, appName, destination, source.backend,
                                       source.authToken, CDN_SIGN_THRESHOLD_SECONDS, CDN_WORKERS);
            if (!connector) return core::wrapped("contacting repo: {}", connector.error());
            return connector;
        }
        case RepositoryType::Url: {
            auto connector = NewUrlRepository(source.location, appName, destination);
            if (!connector) return core::wrapped("contacting repo: {}", connector.error());
            return connector;
        }
        case RepositoryType::Local: {
            auto connector = NewFileRepository(source.location, appName, destination);
            if (!connector) return core::wrapped("contacting local repo: {}", connector.error());
            return connector;
        }
    }
    // Reached only when source.type holds a number outside the three enumerators, such as one cast
    // from an integer, hence the number in the message.
    return core::fail("unknown repository type {}", static_cast<int>(source.type));
}

core::Result<RepositoryConnector> NewFileRepository(const std::string& remoteLocation,
                                                    const std::string& appName,
                                                    const std::string& localPath) {
    TRY_ASSIGN(auto exists, files::Exists(remoteLocation));
    if (!exists) return core::fail("directory does not exist: {}", remoteLocation);
    RepositoryConnector connector = NewPlainRepository(appName, localPath);
    capDownloads(connector, std::make_shared<FileFetcher>(remoteLocation), remoteLocation);
    return connector;
}

core::Result<RepositoryConnector> NewUrlRepository(const std::string& repository,
                                                   const std::string& appName,
                                                   const std::string& localPath) {
    TRY_ASSIGN(auto fetcher, NewWebHttpFetcher(repository));
    RepositoryConnector connector = NewPlainRepository(appName, localPath);
    capDownloads(connector, std::move(fetcher), repository);
    return connector;
}

// The token reaches only the fetcher; it is never logged.
core::Result<RepositoryConnector> NewHighwindsRepository(const std::string& repository,
                                                         const std::string& appName,
                                                         const std::string& localPath,
                                                         const std::string& backend,
                                                         const std::string& authToken,
                                                         std::int64_t threshold, int nrWorkers) {
    orvane_log::get("repository")
        .debug("Opening cdn repository {} through backend {}", repository, backend);
    RepositoryConnector connector = NewPlainRepository(appName, localPath);
    capDownloads(connector,
                 NewHighwindsHttpFetcher(repository, backend, authToken, threshold, nrWorkers),
                 repository);
    connector.info_->Name = repository;
    return connector;
}

}  // namespace zarn_repository
