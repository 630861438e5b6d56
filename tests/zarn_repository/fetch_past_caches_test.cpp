// A fetch past caches asks a plain HTTP(S) repository under an address of its own: the file's
// usual address with a query added that differs on every fetch, and any query of the
// repository's own address kept (a token it needs, say).

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "zarn/repository/url_fetcher.hpp"

namespace {

using testing_support::TempDirTest;

class FetchPastCaches : public TempDirTest {
protected:
    void SetUp() override {
        server.server.Get("/repo/repository.json",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              std::lock_guard lock(mutex);
                              queries.push_back(req.params.size() == 0 ? "" : queryOf(req));
                              res.set_content("{}", "application/json");
                          });
        server.start();
    }
    static std::string queryOf(const httplib::Request& req) {
        std::string text;
        for (const auto& [key, value] : req.params) text += key + "=" + value + ";";
        return text;
    }

    testing_support::TestServer server;
    std::mutex mutex;
    std::vector<std::string> queries;
};

TEST_F(FetchPastCaches, EachFetchHasAQueryOfItsOwnAndKeepsTheRepositorysQuery) {
    struct Case {
        const char* name;
        std::string location;
        std::string kept;  // what of the repository's own query every request carries
    };
    const Case cases[] = {
        {"no query of its own", server.url("/repo"), ""},
        {"a query of its own", server.url("/repo?token=abc"), "token=abc;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        queries.clear();
        auto fetcher = zarn_repository::NewWebHttpFetcher(c.location);
        ASSERT_TRUE(fetcher) << fetcher.error().message();
        ASSERT_TRUE((*fetcher)->FetchFile("repository.json", dir.path().string(), nullptr));
        for (int i = 0; i < 2; ++i) {
            auto st = (*fetcher)->FetchFilePastCaches("repository.json", dir.path().string());
            ASSERT_TRUE(st) << st.error().message();
        }
        std::lock_guard lock(mutex);
        ASSERT_EQ(queries.size(), 3u);
        EXPECT_EQ(queries[0], c.kept);
        for (int i : {1, 2}) {
            EXPECT_NE(queries[i].find("fresh="), std::string::npos) << queries[i];
            EXPECT_NE(queries[i].find(c.kept), std::string::npos) << queries[i];
        }
        EXPECT_NE(queries[1], queries[2]);
        EXPECT_GT((*fetcher)->BytesReceived(), 2);
    }
}

}  // namespace
