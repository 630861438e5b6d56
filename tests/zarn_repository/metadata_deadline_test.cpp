// A metadata download ends at its deadline, however the server holds it back.

#include <condition_variable>
#include <mutex>

#include "tests/repo_builder/folder_server.hpp"
#include "tests/zarn_repository/connector_test_support.hpp"
#include "zarn/repository/limits.hpp"
#include "zarn/repository/metadata_deadline.hpp"

namespace connector_test {
namespace {

using namespace std::chrono_literals;

// A server that holds back its answer for the document until released (or for ten seconds at
// most); the speed floor alone would wait a minute before it gave up.
class HeldDocument {
public:
    void hold(const std::string& path) {
        if (!path.ends_with("/repository.json")) return;
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, 10s, [&] { return free_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        free_ = true;
        released_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool free_ = false;
};

class MetadataDeadline : public RepositoryTest {
protected:
    void TearDown() override {
        zarn_repository::SetDownloadSettings({});
        RepositoryTest::TearDown();
    }
};

TEST_F(MetadataDeadline, AHeldBackDownloadEndsAtTheDeadline) {
    build();
    HeldDocument held;
    repo_builder::FolderServer server(repo(), [&](const std::string& path) { held.hold(path); });
    zarn_repository::SetDownloadSettings({.metadataDeadlineSeconds = 1});
    auto connector = zarn_repository::NewRepository(
        {server.url(), zarn_repository::RepositoryType::Url, "", ""}, "app", target().string());
    ASSERT_TRUE(connector) << connector.error().message();
    auto downloaded = connector->DownloadMetadata();
    held.release();
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error().message(),
              "downloading the repository metadata took longer than 1 seconds, so it was stopped "
              "(the setting MetadataDeadlineSeconds)");
    EXPECT_FALSE(fs::exists(appFolder() / "repository.json"));

    // Once the server answers in time the same download succeeds.
    auto again = connector->DownloadMetadata();
    EXPECT_TRUE(again) << again.error().message();
}

// The deadline's token follows the caller's cancellation too, and says which of the two
// stopped it.
TEST_F(MetadataDeadline, TheTokenStopsForTheCallerOrTheDeadline) {
    std::stop_source caller;
    {
        zarn_repository::Deadline deadline(caller.get_token(), 0ms);
        EXPECT_FALSE(deadline.token().stop_requested());
        caller.request_stop();
        EXPECT_TRUE(deadline.token().stop_requested());
        EXPECT_FALSE(deadline.passed());
    }
    zarn_repository::Deadline deadline(std::stop_token(), 10ms);
    std::mutex mutex;
    std::condition_variable_any stopped;
    std::unique_lock lock(mutex);
    stopped.wait_for(lock, deadline.token(), 10s, [] { return false; });
    EXPECT_TRUE(deadline.token().stop_requested());
    EXPECT_TRUE(deadline.passed());
}

}  // namespace
}  // namespace connector_test
