#pragma once
// Documents that expire. A repository whose document carries an expiry must be signed again
// before that instant, or zarn refuses the document; the period is kept in the document itself
// (expires minus lastUpdated), so every later verb that signs keeps it without being told.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/error.hpp"
#include "common/repository/metadata.hpp"

namespace publisher {

class Store;

// The most days --expires-in takes (about ten years).
inline constexpr int MAX_EXPIRES_IN_DAYS = 3650;

// Reads the value of --expires-in: a whole number of days from 0 (no expiry) to the maximum.
core::Result<int> ParseExpiresIn(std::string_view text);

// The expiry period a document was saved with: expires minus lastUpdated; none when it carries
// no expiry.
std::optional<std::chrono::seconds> ExpiryPeriodOf(const repository::Metadata& metadata);

// Signs the document again with a new lastUpdated and, from the store's period, a new expiry;
// nothing else changes. Fails when the document holds no versions yet, or when it neither has
// a period nor carries an expiry to remove.
core::Status Renew(Store& store);

// A problem line when the document has expired or expires within a day of `now`; none else.
std::optional<std::string> ExpiryProblem(const repository::Metadata& metadata,
                                         std::chrono::system_clock::time_point now);

}  // namespace publisher
