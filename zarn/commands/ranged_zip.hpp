#pragma once
// Reading a few entries of a remote zip without downloading it: its end and central directory
// are fetched with range requests, then only the bytes of the entries wanted, each written at its
// offset into a local file of the zip's full size. The zip reader then opens that file as it
// would the whole download, and reads only the bytes that were fetched.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/core/error.hpp"
#include "zarn/repository/fetcher.hpp"

namespace commands {

struct RangedZip {
    zarn_repository::Fetcher& fetcher;
    std::string folder;        // the repository folder of the zip
    std::string relativePath;  // the zip's repository path, inside `folder`
    std::int64_t size = 0;     // as its signed manifest gives it
    std::string localPath;     // where the whole download would land
};

// Spans of wanted entries less than this far apart are fetched in one request.
inline constexpr std::int64_t RANGE_JOIN_GAP = 64 * 1024;

// Fetches the bytes that hold the named entries (names the zip lacks are skipped). Returns the
// number of bytes fetched, or none when the zip must be downloaded whole instead: the server
// serves no ranges, or the zip's end or directory is not one this reader accepts (its limits are
// logged). Transfer failures and cancellation are errors. The local file is left in place either
// way; the caller removes it.
core::Result<std::optional<std::int64_t>> FetchZipEntries(const RangedZip& zip,
                                                          const std::vector<std::string>& names,
                                                          const std::stop_token& token);

}  // namespace commands
