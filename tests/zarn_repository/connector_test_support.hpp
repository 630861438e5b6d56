/*
 * Gives the connector tests two helpers for checking progress: one empties a queue into a vector,
 * the other reduces file records to names that can be compared with an expected list.
 */
#pragma once
// Shared pieces of the connector tests: the repository fixture and helpers that drain progress
// queues.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "common/progress/progress.hpp"
#include "orvane-log/log.hpp"
#include "tests/repo_builder/repo_builder.hpp"
#include "tests/repo_builder/repository_test.hpp"
#include "tests/repo_builder/signer.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "zarn/repository/connector.hpp"

namespace connector_test {

namespace fs = std::filesystem;

template <class T>
std::vector<T> drain(const core::QueuePtr<T>& queue) {
    // Closing comes first so that the loop ends: on an open queue, receive() would wait for
    // another item once the queued ones are taken.
    queue->close();
    std::vector<T> out;
    while (auto item = queue->receive()) out.push_back(*item);
    return out;
}

inline std::vector<std::string> filenames(const std::vector<progress::FileProgress>& records) {
    std::vector<std::string> names;
    for (const auto& r : records) names.push_back(r.Filename);
    return names;
}

using repo_builder::RepositoryTest;

}  // namespace connector_test
