// The process-wide download speed limit: the bucket itself (its waits, a change of the limit
// while transfers wait, cancellation), the option text, and real downloads from a local server
// with one file and with many in parallel. Times are only bounded from below, so a slow machine
// never fails these tests.

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "zarn/repository/download.hpp"
#include "zarn/repository/rate_limit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using zarn_repository::DownloadRateLimiter;
using zarn_repository::RateLimiter;

constexpr std::int64_t KiB = 1024;
constexpr std::int64_t MiB = 1024 * KiB;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The shortest time `bytes` may take under `limit`: the bucket may hold one burst at the start.
double leastSeconds(std::int64_t bytes, std::int64_t limit) {
    const auto burst = RateLimiter::burstFor(limit);
    return static_cast<double>(bytes - burst) / static_cast<double>(limit) * 0.98;
}

// The process-wide limiter is shared by every test of the program: each test lifts it again.
class LimitedTest : public testing_support::TempDirTest {
protected:
    void TearDown() override { DownloadRateLimiter().setLimit(0); }
};

TEST(ParseRate, Forms) {
    struct Case {
        const char* text;
        bool valid;
        std::int64_t bytes;
    };
    const Case cases[] = {
        {"0", true, 0},
        {"500", true, 500},
        {"200K", true, 200 * KiB},
        {"200k", true, 200 * KiB},
        {"2M", true, 2 * MiB},
        {"1.5m", true, MiB + MiB / 2},
        {"", false, 0},
        {"K", false, 0},
        {"-5", false, 0},
        {"+5", false, 0},
        {"5G", false, 0},
        {"5 K", false, 0},
        {"abc", false, 0},
        {"1e30", false, 0},
        {"nan", false, 0},
    };
    for (const Case& c : cases) {
        std::int64_t bytes = -1;
        EXPECT_EQ(zarn_repository::ParseRate(c.text, bytes), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
}

TEST(RateLimiter, TakesNoLongerThanTheLimitAllowsAcrossThreads) {
    RateLimiter limiter;
    EXPECT_TRUE(limiter.take(10 * MiB, {})) << "no limit: at once";
    const std::int64_t limit = 512 * KiB;
    limiter.setLimit(limit);
    const auto start = Clock::now();
    // Four threads take 64 KiB at a time, 256 KiB each: one bucket for all.
    std::vector<std::jthread> takers;
    for (int i = 0; i < 4; ++i) {
        takers.emplace_back([&] {
            for (int n = 0; n < 4; ++n) EXPECT_TRUE(limiter.take(64 * KiB, {}));
        });
    }
    takers.clear();
    EXPECT_GE(secondsSince(start), leastSeconds(MiB, limit));
}

TEST(RateLimiter, ANewLimitAppliesToTransfersAlreadyWaiting) {
    RateLimiter limiter;
    limiter.setLimit(1024);  // 256 KiB would take minutes
    auto taken = std::async(std::launch::async, [&] { return limiter.take(256 * KiB, {}); });
    EXPECT_EQ(taken.wait_for(200ms), std::future_status::timeout);
    limiter.setLimit(0);  // lifted: the waiting transfer goes on at once
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(taken.get());

    // A lowered limit: the debt is paid at the new rate.
    limiter.setLimit(4 * MiB);
    const auto start = Clock::now();
    EXPECT_TRUE(limiter.take(512 * KiB, {}));
    const double fast = secondsSince(start);
    EXPECT_GE(fast, leastSeconds(512 * KiB, 4 * MiB));
    limiter.setLimit(256 * KiB);
    const auto slower = Clock::now();
    EXPECT_TRUE(limiter.take(256 * KiB, {}));
    EXPECT_GE(secondsSince(slower), 0.9);
}

TEST(RateLimiter, ACancellationEndsTheWait) {
    RateLimiter limiter;
    limiter.setLimit(1);
    std::stop_source stop;
    auto taken =
        std::async(std::launch::async, [&] { return limiter.take(MiB, stop.get_token()); });
    EXPECT_EQ(taken.wait_for(100ms), std::future_status::timeout);
    stop.request_stop();
    ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(taken.get());
}

class LimitedDownload : public LimitedTest {
protected:
    void serve(std::int64_t size) {
        body_ = std::string(static_cast<std::size_t>(size), 'x');
        server.server.Get(R"(/files/(.*))",
                          [this](const httplib::Request&, httplib::Response& res) {
                              res.set_content(body_, "application/octet-stream");
                          });
        server.start();
    }

    // Downloads the files and returns the seconds it took; every file must arrive whole.
    double fetch(const std::vector<std::string>& names, zarn_repository::DownloadClient client) {
        std::vector<std::string> urls;
        for (const auto& name : names) urls.push_back(server.url("/files/" + name));
        std::atomic<std::int64_t> received{0};
        client.received = &received;
        const auto start = Clock::now();
        auto fetched =
            zarn_repository::fetchFiles(urls, names, (dir / "dest").string(), 8, &client, {});
        const double seconds = secondsSince(start);
        EXPECT_TRUE(fetched) << fetched.error().message();
        for (const auto& name : names) {
            EXPECT_EQ(fs::file_size(dir / "dest" / name), body_.size()) << name;
        }
        EXPECT_EQ(received.load(), static_cast<std::int64_t>(body_.size() * names.size()));
        return seconds;
    }

    testing_support::TestServer server;
    std::string body_;
};

TEST_F(LimitedDownload, OneFileAndManyInParallelKeepToTheLimit) {
    serve(256 * KiB);
    const std::int64_t limit = 2 * MiB;
    DownloadRateLimiter().setLimit(limit);
    struct Case {
        const char* name;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {"one file of 2 MiB", {}},
        {"eight files at once", {"a", "b", "c", "d", "e", "f", "g", "h"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> files = c.files;
        if (files.empty()) {
            body_ = std::string(static_cast<std::size_t>(2 * MiB), 'y');
            files = {"big"};
        } else {
            body_ = std::string(static_cast<std::size_t>(256 * KiB), 'x');
        }
        fs::remove_all(dir / "dest");
        const double seconds = fetch(files, {});
        EXPECT_GE(seconds, leastSeconds(2 * MiB, limit));
    }
}

// The user's limit leaves each of two transfers 32 KiB/s, far under a floor of 1 MiB/s over one
// second: the floor must not fail them.
TEST_F(LimitedDownload, TheSlowTransferFloorDoesNotFireBecauseOfTheLimit) {
    serve(96 * KiB);
    DownloadRateLimiter().setLimit(64 * KiB);
    zarn_repository::DownloadClient client;
    client.minBytesPerSecond = 1 * MiB;
    client.slowSeconds = 1;
    const double seconds = fetch({"one", "two"}, client);
    EXPECT_GE(seconds, leastSeconds(192 * KiB, 64 * KiB));
}

}  // namespace
