// Range requests of the HTTP fetcher: the bytes of each range land at their offsets; a server that
// ignores ranges, answers another range or refuses them gives Unsupported; a reply that runs on
// past its range or an error status fails; ranges count their bytes and keep to the file's cap;
// the stop token ends requests that hang; a local repository serves no ranges.

#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/core/error.hpp"
#include "tests/support/test_server.hpp"
#include "zarn/repository/file_fetcher.hpp"
#include "zarn/repository/limits.hpp"
#include "zarn/repository/url_fetcher.hpp"

namespace {

using zarn_repository::ByteRange;
using zarn_repository::RangeOutcome;

// Runs the HTTP fetcher against a local server whose handler can answer a range request well or
// badly. A test picks the behaviour through a shared mode, then asks for ranges of one
// pseudo-random file. Each piece that comes back is compared with the file at the offset reported
// for it. The server counts what it sends, so a test can also tell how much was requested, or that
// nothing was.
const std::string FOLDER = "1.1/-1_to_1.1";
const std::string PATH = FOLDER + "/-1_to_1.1.zip";

// Ranges and IgnoreRanges end in the shared content provider of the handler; the other modes set a
// status of their own and return early, so their bytes are not added to the sent counter.
enum class Serve { Ranges, IgnoreRanges, OtherRange, Refuse416, Overlong, NotFound, Stall };

class RangedFetch : public ::testing::Test {
protected:
    void SetUp() override {
        blob.resize(300 * 1024);
        std::uint32_t state = 7;
        // The top byte of each state is taken because the low bits of such a generator repeat
        // after short periods, which could let a misplaced range still match.
        for (char& c : blob) {
            state = state * 1664525u + 1013904223u;
            c = static_cast<char>(state >> 24);
        }
        // The handler is registered before the server starts, so no request can arrive without a
        // route. The captured group is the path below the repository root.
        server.server.Get(R"(/repo/(.*))", [this](const httplib::Request& req,
                                                  httplib::Response& res) { answer(req, res); });
        server.start();
        auto made = zarn_repository::NewWebHttpFetcher(server.url("/repo"));
        ASSERT_TRUE(made);
        fetcher = *made;
    }
    // The flag is set before the stop so that a handler still in the stall loop returns within
    // about 10 ms instead of holding its thread for up to ten seconds.
    void TearDown() override {
        released = true;
        server.stop();
    }

    void answer(const httplib::Request& req, httplib::Response& res) {
        if (std::string(req.matches[1]) != PATH || mode == Serve::NotFound) {
            res.status = 404;
            return;
        }
        // httplib cuts the body to the parsed ranges after the handler returns. The handler gets a
        // const request, so the cast is needed to empty the list and have the body sent just as it
        // was set.
        auto& ranges = const_cast<httplib::Request&>(req).ranges;
        const auto [first, last] = ranges.empty() ? std::pair<ssize_t, ssize_t>{0, 0} : ranges[0];
        switch (mode.load()) {
            case Serve::IgnoreRanges: ranges.clear(); break;
            case Serve::OtherRange:
            case Serve::Overlong: {
                ranges.clear();
                res.status = 206;
                const auto from = static_cast<std::size_t>(first);
                // Both ends of a range are inclusive: 100 to 5099 gives 5000 bytes.
                const std::size_t length = static_cast<std::size_t>(last - first + 1);
                const std::size_t shift = mode == Serve::OtherRange ? 1 : 0;
                res.set_header("Content-Range",
                               fmt::format("bytes {}-{}/{}", from + shift,
                                           from + shift + length - 1, blob.size()));
                // For a request of 100 to 5099, OtherRange announces 101-5100 and sends those 5000
                // bytes, consistent but not what was asked. Overlong announces the right 100-5099
                // and sends 5100 bytes, so only the body gives it away.
                res.set_content(blob.substr(from + shift, length + (shift ? 0 : 100)),
                                "application/octet-stream");
                return;
            }
            case Serve::Refuse416:
                ranges.clear();
                res.status = 416;
                return;
            case Serve::Stall:
                for (int i = 0; i < 1000 && !released; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                res.status = 503;
                return;
            default: break;
        }
        res.set_content_provider(blob.size(), "application/octet-stream",
                                 [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // The provider is called again until the length is served, so
                                     // 70000 bytes go out as four pieces of 16384 and one of 4464.
                                     // They are counted before the write; otherwise the client
                                     // could finish and the test read the counter too early.
                                     const std::size_t n = std::min<std::size_t>(length, 16 * 1024);
                                     sent += static_cast<std::int64_t>(n);
                                     return sink.write(blob.data() + offset, n);
                                 });
    }

    // Passes the blob's real size as the file size and checks every piece as it arrives, returning
    // an error at the first byte that differs.
    core::Result<RangeOutcome> fetch(const std::vector<ByteRange>& ranges,
                                     std::stop_token token = {}) {
        received.clear();
        return fetcher->FetchRanges(
            std::move(token), FOLDER, PATH, static_cast<std::int64_t>(blob.size()), ranges,
            [this](std::int64_t offset, std::string_view bytes) -> core::Status {
                received[offset] += bytes;  // a range's bytes arrive in order
                for (std::size_t i = 0; i < bytes.size(); ++i) {
                    if (blob[static_cast<std::size_t>(offset) + i] != bytes[i]) {
                        return core::fail("byte {} misplaced",
                                          offset + static_cast<std::int64_t>(i));
                    }
                }
                return {};
            });
    }

    std::string blob;
    testing_support::TestServer server;
    std::shared_ptr<zarn_repository::UrlHttpFetcher> fetcher;
    // Atomic, like the two members below, because the test thread and the server's threads both
    // use it.
    std::atomic<Serve> mode{Serve::Ranges};
    std::atomic<bool> released{false};
    std::atomic<std::int64_t> sent{0};
    std::map<std::int64_t, std::string> received;
};

TEST_F(RangedFetch, BytesOfEachRangeLandAtTheirOffsets) {
    // A range is an offset and a length. The last one ends exactly at the file's end, 300 * 1024.
    const std::vector<ByteRange> ranges{{0, 30}, {1000, 70000}, {290 * 1024, 10 * 1024}};
    auto got = fetch(ranges);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, RangeOutcome::Fetched);
    std::int64_t total = 0;
    for (const auto& [offset, bytes] : received) total += static_cast<std::int64_t>(bytes.size());
    EXPECT_EQ(total, 30 + 70000 + 10 * 1024);
    EXPECT_EQ(sent.load(), total);
}

TEST_F(RangedFetch, ServersThatDoNotAnswerTheRangeAreUnsupportedOrFail) {
    struct Case {
        const char* name;
        Serve how;
        std::optional<RangeOutcome> outcome;  // none: an error
        const char* error;
    };
    const Case cases[] = {
        {"whole file", Serve::IgnoreRanges, RangeOutcome::Unsupported, ""},
        {"another range", Serve::OtherRange, RangeOutcome::Unsupported, ""},
        {"416", Serve::Refuse416, RangeOutcome::Unsupported, ""},
        {"runs past the range", Serve::Overlong, std::nullopt, "more bytes than asked for"},
        {"not found", Serve::NotFound, std::nullopt, "server returned 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mode = c.how;
        auto got = fetch({{100, 5000}, {200 * 1024, 5000}});
        if (c.outcome) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, *c.outcome);
        } else {
            ASSERT_FALSE(got);
            EXPECT_NE(got.error().message().find(c.error), std::string::npos)
                << got.error().message();
        }
    }
    // A range outside the file is refused before any request.
    mode = Serve::Ranges;
    // Starts at 307190 and would end at 307210, ten bytes past the end of the 307200-byte file.
    auto outside = fetch({{static_cast<std::int64_t>(blob.size()) - 10, 20}});
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.error().message().find("lies outside"), std::string::npos);
}

// Ranges are counted with the fetcher's bytes like whole files, and a file may be read by range
// only as far as its cap would let it be downloaded whole.
TEST_F(RangedFetch, RangesCountTheirBytesAndKeepToTheFilesCap) {
    auto caps = std::make_shared<zarn_repository::SizeCaps>();
    fetcher->SetSizeCaps(caps);
    const std::int64_t before = fetcher->receivedCounter().load();
    auto got = fetch({{0, 4000}, {100 * 1024, 6000}});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(fetcher->receivedCounter().load() - before, 10000);

    // The cap is 307199, one byte below the file size given to the fetcher, so even a range of
    // 4000 bytes is refused: the whole file's size counts, not the range's.
    caps->expect(PATH, static_cast<std::int64_t>(blob.size()) - 1);
    sent = 0;
    auto capped = fetch({{0, 4000}});
    ASSERT_FALSE(capped);
    EXPECT_NE(capped.error().message().find("the most this file may have"), std::string::npos)
        << capped.error().message();
    EXPECT_EQ(sent.load(), 0) << "refused before any request";
}

TEST_F(RangedFetch, TheStopTokenEndsHangingRequests) {
    mode = Serve::Stall;
    std::stop_source stop;
    std::thread stopper([&] {
        // Gives the requests time to reach the stall. Left alone, the server would answer 503
        // after ten seconds, which is an error too, so the test checks for a cancellation in
        // particular.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.request_stop();
    });
    auto got = fetch({{0, 100}, {5000, 100}}, stop.get_token());
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable terminates the program.
    stopper.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(core::isCancelled(got.error())) << got.error().message();
}

TEST_F(RangedFetch, ALocalRepositoryServesNoRanges) {
    zarn_repository::FileFetcher local("/nonexistent");
    auto got = local.FetchRanges({}, FOLDER, PATH, 100, {{0, 10}},
                                 [](std::int64_t, std::string_view) { return core::Status{}; });
    // Unsupported is a successful result, not an error, even though the folder need not exist.
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, RangeOutcome::Unsupported);
}

}  // namespace
