// The daemon's writer loop: replacement errors for failed writes, and giving the connection up
// after failures in a row without ever blocking the producers.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zarn/daemon/protocol.hpp"
#include "zarn/daemon/writer.hpp"

namespace {

using namespace zarn_daemon;

constexpr int MAX_FAILURES = 3;

// A connection whose writes succeed or fail as the script says, one entry per attempt (attempts
// past the script succeed). It records every attempt as "opId type", with the detail for errors.
struct ScriptedConnection {
    std::vector<bool> script;
    std::vector<std::string> attempts;
    int givenUp = 0;

    WriterConnection connection() {
        return {[this](const Message& message, std::string& failure) {
                    std::string attempt = message.GetOpId() + " " + message.GetType();
                    const Json json = message.ToJson();
                    if (json.contains("Code")) {
                        attempt += " " + json["Code"].get<std::string>() + " " +
                                   json["Detail"].get<std::string>();
                    }
                    const std::size_t index = attempts.size();
                    attempts.push_back(attempt);
                    if (index < script.size() && !script[index]) {
                        failure = "write tcp: broken pipe " + std::to_string(index);
                        return false;
                    }
                    return true;
                },
                [this] { ++givenUp; }};
    }
};

TEST(Writer, ReplacesFailedWritesAndGivesUpAfterFailuresInARow) {
    struct Case {
        std::string name;
        std::vector<bool> script;
        int messages;
        std::vector<std::string> attempts;
        int givenUp;
    };
    const Case cases[] = {
        {"every write succeeds", {}, 2, {"op-0 accept", "op-1 accept"}, 0},
        {"a failed write is followed by its replacement error",
         {true, false},
         3,
         {"op-0 accept", "op-1 accept", "N/A error internal-error write tcp: broken pipe 1",
          "op-2 accept"},
         0},
        {"a failed replacement gets no replacement of its own, and a success resets the count",
         {false, false, true, false, true},
         3,
         {"op-0 accept", "N/A error internal-error write tcp: broken pipe 0", "op-1 accept",
          "op-2 accept", "N/A error internal-error write tcp: broken pipe 3"},
         0},
        {"three failures in a row give the connection up; the rest is dropped unwritten",
         {false, false, false},
         5,
         {"op-0 accept", "N/A error internal-error write tcp: broken pipe 0", "op-1 accept"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core::Queue<MessagePtr> output(100);
        for (int i = 0; i < c.messages; ++i) {
            output.send(std::make_unique<Accept>(AcceptMessage("op-" + std::to_string(i))));
        }
        output.close();
        ScriptedConnection connection{c.script, {}, 0};
        WriteMessages(output, MAX_FAILURES, connection.connection());
        EXPECT_EQ(connection.attempts, c.attempts);
        EXPECT_EQ(connection.givenUp, c.givenUp);
    }
}

// Producers send far more than the queue holds after the connection was given up: the writer
// keeps reading, so none of them waits for ever.
TEST(Writer, ProducersGoOnAfterTheConnectionIsGivenUp) {
    core::Queue<MessagePtr> output(100);
    ScriptedConnection connection{{false, false, false}, {}, 0};
    std::jthread writer([&] { WriteMessages(output, MAX_FAILURES, connection.connection()); });
    std::vector<std::jthread> producers;
    producers.reserve(4);
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([&output, p] {
            for (int i = 0; i < 250; ++i) {
                output.send(std::make_unique<Accept>(AcceptMessage(std::to_string(p))));
            }
        });
    }
    producers.clear();  // joins: every send returned
    output.close();
    writer.join();
    EXPECT_EQ(connection.attempts.size(), 3u);
    EXPECT_EQ(connection.givenUp, 1);
}

}  // namespace
