/*
 * Reads, applies and checks the expiry of a repository's document. The period is not stored as
 * such: it is recovered as the difference of two timestamps, and the store adds it to the new time
 * at each save. Renewing is therefore just a save, once it is clear that there is something to
 * renew.
 */
#include "publisher/renew.hpp"

#include <charconv>

#include "publisher/store.hpp"

namespace publisher {

core::Result<int> ParseExpiresIn(std::string_view text) {
    int days = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
    // The whole text must be the number: for "30d" parsing stops at the d, before the end, and is
    // refused. An empty text, a leading plus sign or a value too large for int fails as well.
    if (ec != std::errc() || end != text.data() + text.size() || days < 0 ||
        days > MAX_EXPIRES_IN_DAYS) {
        return core::fail(
            "--expires-in takes a number of days from 0 (no expiry) to {}, not \"{}\"",
            MAX_EXPIRES_IN_DAYS, text);
    }
    return days;
}

std::optional<std::chrono::seconds> ExpiryPeriodOf(const repository::Metadata& metadata) {
    if (!metadata.Expires) return std::nullopt;
    return std::chrono::seconds(metadata.Expires->unixSeconds - metadata.LastUpdated.unixSeconds);
}

core::Status Renew(Store& store) {
    if (store.metadata().Versions.empty()) {
        return core::fail("{} holds no versions; there is no document to renew",
                          store.root().string());
    }
    // Without a period, a renewal only makes sense to remove an expiry (--expires-in 0).
    if (!store.expiryPeriod() && !store.metadata().Expires) {
        return core::fail(
            "the document of {} carries no expiry; give --expires-in DAYS to make it expire",
            store.root().string());
    }
    // save() sets the new time and works out the expiry from the period; with no period it drops
    // the expiry, which is how 0 days removes it.
    return store.save();
}

std::optional<std::string> ExpiryProblem(const repository::Metadata& metadata,
                                         std::chrono::system_clock::time_point now) {
    if (!metadata.Expires) return std::nullopt;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const std::int64_t left = metadata.Expires->unixSeconds - seconds;
    const std::string when = repository::FormatDateTime(*metadata.Expires);
    // The instant of expiry itself, with 0 seconds left, already counts as expired.
    if (left <= 0) {
        return fmt::format("repository.json expired at {}; zarn refuses it (renew signs it again)",
                           when);
    }
    if (left < 24 * 3600) {
        return fmt::format("repository.json expires within a day, at {} (renew signs it again)",
                           when);
    }
    return std::nullopt;
}

}  // namespace publisher
