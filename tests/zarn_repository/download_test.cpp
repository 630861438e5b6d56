#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include <gtest/gtest.h>

#include "common/files/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "zarn/repository/download.hpp"
#include "zarn/repository/url_fetcher.hpp"

namespace fs = std::filesystem;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

// Collects every progress record on a thread of its own, as a real consumer would.
class ProgressCollector {
public:
    ProgressCollector() : queue(core::makeQueue<progress::FileProgress>()) {
        thread_ = std::thread([this] {
            while (auto record = queue->receive()) records_.push_back(*record);
        });
    }
    ~ProgressCollector() { finish(); }
    // Closes the queue and returns everything received.
    const std::vector<progress::FileProgress>& finish() {
        queue->close();
        if (thread_.joinable()) thread_.join();
        return records_;
    }
    progress::FileQueue queue;

private:
    std::vector<progress::FileProgress> records_;
    std::thread thread_;
};

// Every regular file below a folder, as paths relative to it.
std::vector<std::string> filesBelow(const fs::path& folder) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file())
            found.push_back(fs::relative(entry.path(), folder).generic_string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string contentOf(const std::string& name) {
    return "content of " + name;
}

class Download : public testing_support::TempDirTest {
protected:
    std::shared_ptr<zarn_repository::UrlHttpFetcher> fetcherFor(const std::string& base) {
        auto fetcher = zarn_repository::NewWebHttpFetcher(server.url(base));
        EXPECT_TRUE(fetcher);
        return *fetcher;
    }
    std::string dest() const { return (dir / "dest").string(); }

    testing_support::TestServer server;
    std::atomic<int> requests{0};
};

TEST_F(Download, EmptyBatchSucceedsWithoutTransfers) {
    ProgressCollector progress;
    ASSERT_TRUE(zarn_repository::fetchFiles({}, {}, dest(), 4, nullptr, {.Files = progress.queue}));
    EXPECT_TRUE(progress.finish().empty());
    EXPECT_FALSE(fs::exists(dir / "dest"));
}

TEST_F(Download, OneMissingFileAmongFive) {
    server.server.Get(R"(/repo/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        std::string name = req.matches[1];
        if (name == "1.0/c.bin") {
            res.status = 404;
            res.set_content("no such file", "text/plain");
            return;
        }
        res.set_content(contentOf(name), "application/octet-stream");
    });
    server.start();
    const std::vector<std::string> paths = {"1.0/a.bin", "1.0/b.bin", "1.0/c.bin", "1.0/d/e.bin",
                                            "1.0/f.bin"};
    struct Case {
        const char* name;
        bool oldCopy;  // an earlier download of the missing file is in place
    };
    for (const Case& c : {Case{"fresh folder", false}, Case{"earlier copy", true}}) {
        fs::remove_all(dir / "dest");
        requests = 0;
        if (c.oldCopy) writeFile(dir / "dest/1.0/c.bin", "earlier download");
        ProgressCollector progress;
        auto fetched =
            fetcherFor("/repo")->FetchFiles("1.0", paths, dest(), {.Files = progress.queue});
        ASSERT_FALSE(fetched) << c.name;
        EXPECT_EQ(fetched.error().message(), "server returned 404 Not Found") << c.name;
        EXPECT_EQ(requests.load(), 5) << c.name;

        std::vector<std::string> expected = {"1.0/a.bin", "1.0/b.bin", "1.0/d/e.bin", "1.0/f.bin"};
        if (c.oldCopy) expected.insert(expected.begin() + 2, "1.0/c.bin");
        EXPECT_EQ(filesBelow(dir / "dest"), expected) << c.name;  // no temporary files either
        for (const auto& path : paths) {
            if (path == "1.0/c.bin") continue;
            EXPECT_EQ(readFile(dir / "dest" / path), contentOf(path)) << path;
        }
        if (c.oldCopy) {
            EXPECT_EQ(readFile(dir / "dest/1.0/c.bin"), "earlier download");
        }

        // One final record for each file that arrived, none for the missing one.
        std::vector<std::string> done;
        for (const auto& record : progress.finish()) {
            if (record.Size == record.Completed && record.Size != 0)
                done.push_back(record.Filename);
            EXPECT_NE(record.Filename, "1.0/c.bin");
        }
        std::sort(done.begin(), done.end());
        EXPECT_EQ(done,
                  (std::vector<std::string>{"1.0/a.bin", "1.0/b.bin", "1.0/d/e.bin", "1.0/f.bin"}));
    }
}

TEST_F(Download, StatusTextNamesTheStandardReason) {
    server.server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("body that must not be kept", "text/plain");
    });
    server.server.Get("/empty-error",
                      [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
    server.start();
    struct Case {
        std::string path;
        std::string message;
    };
    const Case cases[] = {
        {"status/403", "server returned 403 Forbidden"},
        {"status/410", "server returned 410 Gone"},
        {"status/503", "server returned 503 Service Unavailable"},
        {"empty-error", "server returned 500 Internal Server Error"},
    };
    auto fetcher = fetcherFor("");
    for (const auto& c : cases) {
        auto fetched = fetcher->FetchFile(c.path, dest(), nullptr);
        ASSERT_FALSE(fetched) << c.path;
        EXPECT_EQ(fetched.error().message(), c.message);
    }
    EXPECT_TRUE(filesBelow(dir / "dest").empty());
}

TEST_F(Download, LastModifiedBecomesTheFileTime) {
    server.server.Get("/dated", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
        res.set_content("dated", "text/plain");
    });
    server.server.Get("/undated", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("undated", "text/plain");
    });
    server.start();
    auto fetcher = fetcherFor("");
    const auto before = std::chrono::file_clock::now() - std::chrono::minutes(1);
    ASSERT_TRUE(fetcher->FetchFile("dated", dest(), nullptr));
    ASSERT_TRUE(fetcher->FetchFile("undated", dest(), nullptr));
    using namespace std::chrono;
    EXPECT_EQ(file_clock::to_sys(fs::last_write_time(dir / "dest/dated")),
              sys_days{year{2015} / 10 / 21} + hours{7} + minutes{28});
    EXPECT_GT(fs::last_write_time(dir / "dest/undated"), before);
}

TEST_F(Download, AtMostFourTransfersAtOnce) {
    // Each request waits until four are in flight (or a while has passed), so the highest number
    // seen at once is exactly the engine's limit.
    std::mutex mutex;
    std::condition_variable cv;
    int inFlight = 0;
    int highest = 0;
    int generation = 0;
    server.server.Get(R"(/c/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::unique_lock lock(mutex);
            int mine = generation;
            highest = std::max(highest, ++inFlight);
            if (inFlight >= 4) {
                ++generation;
                cv.notify_all();
            } else {
                cv.wait_for(lock, std::chrono::seconds(5), [&] { return generation != mine; });
            }
            --inFlight;
        }
        res.set_content(contentOf(req.matches[1]), "text/plain");
    });
    server.start();
    std::vector<std::string> paths;
    paths.reserve(8);
    for (int i = 0; i < 8; ++i) paths.push_back("c/" + std::to_string(i));
    ASSERT_TRUE(fetcherFor("")->FetchFiles("c", paths, dest(), {}));
    EXPECT_EQ(highest, 4);
    EXPECT_EQ(filesBelow(dir / "dest").size(), 8u);
}

// Two quick files, then eight that send a little and stall until released; the batch is
// cancelled while two files are in place and four transfers run. With `blockDeletion`, the first
// finished file is replaced by a non-empty folder before the cancellation, so it cannot be deleted.
struct CancelOutcome {
    core::Status result;
    int requests = 0;
};

CancelOutcome cancelMidBatch(const fs::path& dest, bool blockDeletion) {
    // The state the handlers share is declared before the server, so that it outlives the
    // server's threads: a handler woken by the release still reads it while the server stops.
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> slowRunning{0};
    std::atomic<int> requests{0};
    testing_support::TestServer server;
    server.server.Get(R"(/repo/fast/(\d+))", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("quick", "text/plain");
    });
    server.server.Get(R"(/repo/slow/(\d+))", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        // More than a write block arrives before the reply stalls, so that the transfer has
        // its temporary file on the disk when the batch is cancelled.
        res.set_content_provider(
            1000000, "application/octet-stream", [&](size_t, size_t, httplib::DataSink& sink) {
                std::string part(300000, 'x');
                sink.write(part.data(), part.size());
                ++slowRunning;
                std::unique_lock lock(mutex);
                cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
                return false;
            });
    });
    server.start();

    std::vector<std::string> paths = {"fast/0", "fast/1"};
    for (int i = 0; i < 8; ++i) paths.push_back("slow/" + std::to_string(i));
    std::stop_source cancel;
    ProgressCollector progress;
    auto fetcher = *zarn_repository::NewWebHttpFetcher(server.url("/repo"));
    auto running = std::async(std::launch::async, [&] {
        return fetcher->FetchFiles("", paths, dest.string(),
                                   {.Files = progress.queue, .Cancel = cancel.get_token()});
    });
    // Wait (up to a generous limit) until both quick files are in place and four slow transfers
    // are running, each with its first block written to its temporary file.
    for (int i = 0; i < 2000; ++i) {
        if (slowRunning.load() == 4 && fs::exists(dest / "fast/0") && fs::exists(dest / "fast/1") &&
            filesBelow(dest).size() == 6) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(slowRunning.load(), 4);
    EXPECT_EQ(filesBelow(dest).size(), 6u);  // two files and four temporary files
    if (blockDeletion) {
        fs::remove(dest / "fast/0");
        writeFile(dest / "fast/0/blocker", "x");
    }
    cancel.request_stop();
    CancelOutcome outcome{running.get(), 0};
    {
        std::lock_guard lock(mutex);
        released = true;
        cv.notify_all();
    }
    outcome.requests = requests.load();
    return outcome;
}

TEST_F(Download, CancellingMidBatchDeletesWhatWasStarted) {
    auto outcome = cancelMidBatch(dir / "dest", false);
    ASSERT_FALSE(outcome.result);
    EXPECT_TRUE(core::isCancelled(outcome.result.error()));
    EXPECT_TRUE(filesBelow(dir / "dest").empty());
    EXPECT_EQ(outcome.requests, 6);  // the four waiting files were never asked for
}

TEST_F(Download, CancellingReportsAFileThatCannotBeDeleted) {
    auto outcome = cancelMidBatch(dir / "dest", true);
    ASSERT_FALSE(outcome.result);
    const core::Error& err = outcome.result.error();
    EXPECT_FALSE(core::isCancelled(err));
    ASSERT_NE(core::cleanupInner(err), nullptr);
    const std::string blocked = (dir / "dest/fast/0").make_preferred().string();
    // The cleanup error keeps only the text of the failed removal, which ends in the system's own
    // words for a folder that is not empty (POSIX, Windows and Wine word it differently).
    writeFile(dir / "full/file", "");
    auto refused = files::Remove(dir / "full");
    ASSERT_FALSE(refused);
    const std::string& refusal = refused.error().message();
    const std::string notEmpty = refusal.substr(refusal.rfind(": ") + 2);
    EXPECT_EQ(err.message(), "cleanup error: error deleting partially downloaded file (" + blocked +
                                 "): remove " + blocked + ": " + notEmpty);
    EXPECT_EQ(outcome.requests, 6);
}

TEST_F(Download, RedirectsStayOnHttp) {
    server.server.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/target");
    });
    server.server.Get("/target", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("arrived", "text/plain");
    });
    server.server.Get("/to-file", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("file://" + (dir / "local-secret").string());
    });
    server.start();
    writeFile(dir / "local-secret", "never copied");
    auto fetcher = fetcherFor("");
    ASSERT_TRUE(fetcher->FetchFile("moved", dest(), nullptr));
    EXPECT_EQ(readFile(dir / "dest/moved"), "arrived");
    EXPECT_FALSE(fetcher->FetchFile("to-file", dest(), nullptr));
    EXPECT_FALSE(fs::exists(dir / "dest/to-file"));
}

TEST_F(Download, AddressHookAndUserAgent) {
    std::mutex mutex;
    std::vector<std::string> agents;
    server.server.Get(R"(/signed/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(mutex);
            agents.push_back(req.get_header_value("User-Agent"));
        }
        if (req.get_param_value("sig") != "ok") {
            res.status = 403;
            return;
        }
        res.set_content(contentOf(req.matches[1]), "text/plain");
    });
    server.start();
    zarn_repository::DownloadClient client;
    client.userAgent = "TestAgent/2.0";
    std::atomic<int> hookCalls{0};
    client.resolveAddress = [&](const std::string& address) -> core::Result<std::string> {
        ++hookCalls;
        if (address == "/refused") return core::fail("signing refused for {}", address);
        return server.url("/signed" + address + "?sig=ok");
    };
    const std::vector<std::string> addresses = {"/a", "/refused", "/b"};
    const std::vector<std::string> paths = {"f/a", "f/refused", "f/b"};
    auto fetched = zarn_repository::fetchFiles(addresses, paths, dest(), 4, &client, {});
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "signing refused for /refused");
    EXPECT_EQ(hookCalls.load(), 3);
    EXPECT_EQ(readFile(dir / "dest/f/a"), contentOf("a"));
    EXPECT_EQ(readFile(dir / "dest/f/b"), contentOf("b"));
    EXPECT_EQ(agents, (std::vector<std::string>(2, "TestAgent/2.0")));

    // Without a client the default user agent is sent and the addresses are used as given.
    agents.clear();
    ASSERT_TRUE(zarn_repository::fetchFiles({server.url("/signed/c?sig=ok")}, {"f/c"}, dest(), 4,
                                            nullptr, {}));
    EXPECT_EQ(readFile(dir / "dest/f/c"), contentOf("c"));
    EXPECT_EQ(agents, (std::vector<std::string>{std::string(zarn_repository::DEFAULT_USER_AGENT)}));
}

TEST_F(Download, RefusesPathsOutsideTheFolderBeforeAnyRequest) {
    server.server.Get(R"(/(.*))", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("x", "text/plain");
    });
    server.start();
    const std::vector<std::string> paths = {"ok.bin", "../escape.bin"};
    auto fetched = fetcherFor("")->FetchFiles("", paths, dest(), {});
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().message().find("../escape.bin"), std::string::npos);
    EXPECT_EQ(requests.load(), 0);
    EXPECT_FALSE(fs::exists(dir / "escape.bin"));
}

// While a transfer runs, the periodic report gives its expected size and the bytes written so
// far; the server holds the rest of the body back until such a report has arrived.
TEST_F(Download, RunningTransfersReportTheirProgress) {
    std::mutex mutex;
    std::condition_variable cv;
    bool partialSeen = false;
    server.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(
            5000, "application/octet-stream", [&](size_t offset, size_t, httplib::DataSink& sink) {
                std::string part(1000, 'x');
                sink.write(part.data(), part.size());
                if (offset == 0) {
                    std::unique_lock lock(mutex);
                    cv.wait_for(lock, std::chrono::seconds(20), [&] { return partialSeen; });
                }
                return true;
            });
    });
    server.start();

    auto queue = core::makeQueue<progress::FileProgress>();
    std::vector<progress::FileProgress> records;
    std::thread consumer([&] {
        while (auto record = queue->receive()) {
            records.push_back(*record);
            if (record->Completed > 0 && record->Completed < record->Size) {
                std::lock_guard lock(mutex);
                partialSeen = true;
                cv.notify_all();
            }
        }
    });
    auto fetched = fetcherFor("")->FetchFile("slow", dest(), queue);
    queue->close();
    consumer.join();
    ASSERT_TRUE(fetched) << fetched.error().message();
    EXPECT_EQ(readFile(dir / "dest/slow"), std::string(5000, 'x'));

    ASSERT_FALSE(records.empty());
    bool partial = false;
    for (const auto& record : records) {
        EXPECT_EQ(record.Filename, "slow");
        if (record.Completed > 0 && record.Completed < record.Size) {
            partial = true;
            EXPECT_EQ(record.Size, 5000);
            EXPECT_EQ(record.Completed % 1000, 0);
        }
    }
    EXPECT_TRUE(partial);
    EXPECT_EQ(records.back().Size, 5000);
    EXPECT_EQ(records.back().Completed, 5000);
}

// An address that does not parse stops the batch before any transfer starts.
TEST_F(Download, UnparsableAddressFailsBeforeAnyRequest) {
    server.server.Get(R"(/(.*))", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content("x", "text/plain");
    });
    server.start();
    const std::vector<std::string> addresses = {server.url("/a"), "http://[::1"};
    auto fetched = zarn_repository::fetchFiles(addresses, {"a", "b"}, dest(), 4, nullptr, {});
    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().message().find("http://[::1"), std::string::npos)
        << fetched.error().message();
    EXPECT_EQ(requests.load(), 0);
    EXPECT_TRUE(filesBelow(dir / "dest").empty());
}

// Bodies are gathered into 1 MiB blocks and large ones written by a thread of their own: every
// size around the block boundaries must arrive whole and in order, with handles and blocks reused
// from file to file (more files than transfers at once).
TEST_F(Download, BodiesOfEverySizeArriveWhole) {
    constexpr std::size_t MiB = 1024 * 1024;
    auto body = [](std::size_t size, char seed) {
        std::string text(size, '\0');
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i * 7 + i / 4093);
        return text;
    };
    struct Case {
        std::string path;
        std::size_t size;
    };
    const Case cases[] = {{"empty", 0},      {"one", 1},         {"below", MiB - 1},
                          {"block", MiB},    {"above", MiB + 1}, {"blocks", 3 * MiB + 12345},
                          {"d/small", 4096}, {"d/again", 4096},  {"e/more", 2 * MiB}};
    std::map<std::string, std::string> bodies;
    char seed = 'a';
    for (const Case& c : cases) bodies[c.path] = body(c.size, seed++);
    server.server.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(bodies.at(req.matches[1]), "application/octet-stream");
    });
    server.start();
    std::vector<std::string> paths;
    for (const Case& c : cases) paths.push_back(c.path);
    ASSERT_TRUE(fetcherFor("")->FetchFiles("", paths, dest(), {}));
    for (const Case& c : cases) {
        EXPECT_TRUE(readFile(dir / "dest" / c.path) == bodies[c.path]) << c.path;
    }
    EXPECT_EQ(filesBelow(dir / "dest").size(), std::size(cases));  // no temporary file is left
}

// The size limit on files comes from POSIX setrlimit().
#ifndef _WIN32
// A file that fails to be written while its later blocks are still arriving fails its transfer
// with the disk's error and leaves neither the file nor a temporary file; the others complete.
TEST_F(Download, WriteFailureOfALargeBodyFailsOnlyThatFile) {
    const std::string big(5 * 1024 * 1024, 'b');
    server.server.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(big, "application/octet-stream");
    });
    server.server.Get("/small", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content("small", "text/plain");
    });
    server.start();
    // Files of this process may not grow beyond 1.5 MiB: the second block of the big body fails.
    auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = 3 * 512 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    auto fetched = fetcherFor("")->FetchFiles("", {"big", "small"}, dest(), {});
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_FALSE(fetched);
    EXPECT_NE(fetched.error().message().find("write "), std::string::npos)
        << fetched.error().message();
    EXPECT_EQ(filesBelow(dir / "dest"), std::vector<std::string>{"small"});
}

#endif  // _WIN32

// A complete file is moved into place only after the next requests have gone out. One that
// cannot be moved (a folder that is not empty holds its name) fails alone: the other files of
// the batch arrive with their final progress records, and no temporary file stays behind.
TEST_F(Download, FileThatCannotBeMovedIntoPlaceFailsAlone) {
    server.server.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(contentOf(req.matches[1]), "text/plain");
    });
    server.start();
    writeFile(dir / "dest/f3/occupied", "x");
    std::vector<std::string> paths;
    paths.reserve(10);
    for (int i = 0; i < 10; ++i) paths.push_back("f" + std::to_string(i));
    ProgressCollector progress;
    auto fetched = fetcherFor("")->FetchFiles("", paths, dest(), {.Files = progress.queue});
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().message().starts_with("rename ")) << fetched.error().message();
    EXPECT_NE(fetched.error().message().find("f3"), std::string::npos);

    std::vector<std::string> expected;
    for (const auto& path : paths) {
        if (path == "f3") continue;
        expected.push_back(path);
        EXPECT_EQ(readFile(dir / "dest" / path), contentOf(path)) << path;
    }
    std::vector<std::string> found = filesBelow(dir / "dest");
    std::erase(found, "f3/occupied");
    EXPECT_EQ(found, expected);
    EXPECT_EQ(readFile(dir / "dest/f3/occupied"), "x");

    std::vector<std::string> done;
    for (const auto& record : progress.finish()) {
        if (record.Size == record.Completed && record.Size != 0) done.push_back(record.Filename);
    }
    std::sort(done.begin(), done.end());
    EXPECT_EQ(done, expected);
}

// Each folder is made once per batch; one removed while the batch runs is made again for the
// next file that goes there.
TEST_F(Download, FolderRemovedDuringTheBatchIsMadeAgain) {
    server.server.Get(R"(/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        if (name == "b/1") {
            // a/1 is moved into place once b/1's request has gone out: wait for it (5 s at most),
            // then take its folder away before a/2 is asked for.
            for (int i = 0; i < 500 && !fs::exists(dir / "dest/a/1"); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            fs::remove_all(dir / "dest/a");
        }
        res.set_content(contentOf(name), "text/plain");
    });
    server.start();
    const std::vector<std::string> paths = {"a/1", "b/1", "a/2"};
    std::vector<std::string> addresses;
    addresses.reserve(paths.size());
    for (const auto& path : paths) addresses.push_back(server.url("/" + path));
    // One transfer at a time, so that a/2 is asked for only after b/1 has arrived.
    ASSERT_TRUE(zarn_repository::fetchFiles(addresses, paths, dest(), 1, nullptr, {}));
    EXPECT_EQ(filesBelow(dir / "dest"), (std::vector<std::string>{"a/2", "b/1"}));
    EXPECT_EQ(readFile(dir / "dest/a/2"), contentOf("a/2"));
}

TEST_F(Download, NetworkFailureNamesTheFile) {
    server.start();
    std::string address = server.url("");
    server.stop();  // nothing listens on the port any more
    auto fetcher = zarn_repository::NewWebHttpFetcher(address);
    ASSERT_TRUE(fetcher);
    auto fetched = (*fetcher)->FetchFile("1.0/a.bin", dest(), nullptr);
    ASSERT_FALSE(fetched);
    EXPECT_TRUE(fetched.error().message().starts_with("1.0/a.bin: ")) << fetched.error().message();
    EXPECT_TRUE(filesBelow(dir / "dest").empty());
}

}  // namespace
