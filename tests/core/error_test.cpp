/*
 * Checks how errors are built, wrapped and recognised. Wrapping puts new text around an error and
 * keeps that error as the cause, so the platform code, the failure kind and the identity of the
 * inner error can still be read from the outer one. Callers are meant to decide by these
 * properties and not by the message, which two unrelated errors may share. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "common/core/error.hpp"

using core::Error;

TEST(Error, WrapKeepsTheCauseAndItsText) {
    Error inner("disk full", std::make_error_code(std::errc::no_space_on_device));
    Error outer = Error::wrap("downloading patch: {}", inner);
    EXPECT_EQ(outer.message(), "downloading patch: disk full");
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "disk full");
    EXPECT_EQ(outer.code(), std::errc::no_space_on_device);
    // is() looks from the outer error down to its causes and never the other way.
    EXPECT_TRUE(outer.is(inner));
    EXPECT_FALSE(inner.is(outer));
}

// Arguments are inserted once and not scanned again, so "{beta}" in a path stays as it is and is
// not taken for a placeholder. The cause is found among the arguments even when it is not the only
// one.
TEST(Error, WrapFormatsItsArgumentsAndTakesBracesInThemAsText) {
    Error inner("no file {x}");
    const std::string path = "C:/games/{beta}";
    Error outer = Error::wrap("failed to chmod {}: {}", path, inner);
    EXPECT_EQ(outer.message(), "failed to chmod C:/games/{beta}: no file {x}");
    EXPECT_TRUE(outer.is(inner));
    // wrapped() returns a failed result holding the error, ready for a return statement, where
    // Error::wrap returns the error itself.
    auto returned = core::wrapped("line {}, {}", 7, inner);
    EXPECT_EQ(returned.error().message(), "line 7, no file {x}");
    EXPECT_TRUE(returned.error().is(inner));
}

TEST(Error, CancelledIsRecognisedByIdentityNotText) {
    Error lookalike("cancelled");
    EXPECT_EQ(core::ErrCancelled().message(), "cancelled");
    EXPECT_TRUE(core::isCancelled(core::ErrCancelled()));
    EXPECT_FALSE(core::isCancelled(lookalike));
    // A copy, not a reference: the copy must still be recognised.
    Error copy = core::ErrCancelled();  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_TRUE(core::isCancelled(copy));
}

TEST(Error, CleanupErrorWrapsItsInnerError) {
    Error inner("cannot cleanup partially applied patch");
    Error cleanup = core::CleanupError(inner);
    EXPECT_EQ(cleanup.message(), "cleanup error: cannot cleanup partially applied patch");
    ASSERT_NE(core::cleanupInner(cleanup), nullptr);
    EXPECT_EQ(core::cleanupInner(cleanup)->message(), inner.message());
    // A null result is how an ordinary error is told from a cleanup error.
    EXPECT_EQ(core::cleanupInner(inner), nullptr);
}

TEST(Error, SystemErrorReadsInLowerCase) {
    Error e =
        core::systemError("open x", std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(e.message(), "open x: no such file or directory");
    EXPECT_EQ(fmt::format("reading: {}", e), "reading: open x: no such file or directory");
}

// failure() gives the outermost kind that was set, while has() searches the whole chain. With
// DownloadingPatch wrapped around Deleting, failure() is DownloadingPatch and has() is true for
// both.
TEST(Error, FailureKindIsSetAtTheOriginAndSeenThroughWraps) {
    Error plain("plain");
    EXPECT_EQ(plain.failure(), core::Failure::None);
    EXPECT_FALSE(plain.has(core::Failure::Deleting));

    auto origin = core::fail(core::Failure::Deleting, "Failed to delete {}: {}", "a", "busy");
    EXPECT_EQ(origin.error().message(), "Failed to delete a: busy");
    EXPECT_EQ(origin.error().failure(), core::Failure::Deleting);

    // A plain wrap keeps the kind underneath; a wrap with a kind of its own puts it first.
    Error context = Error::wrap("uninstall: {}", origin.error());
    EXPECT_EQ(context.failure(), core::Failure::Deleting);
    auto outer = core::wrapped(core::Failure::DownloadingPatch, "downloading patch: {}", context);
    EXPECT_EQ(outer.error().message(), "downloading patch: uninstall: Failed to delete a: busy");
    EXPECT_EQ(outer.error().failure(), core::Failure::DownloadingPatch);
    EXPECT_TRUE(outer.error().has(core::Failure::Deleting));
    EXPECT_TRUE(outer.error().has(core::Failure::DownloadingPatch));
    EXPECT_FALSE(outer.error().has(core::Failure::FetchingFile));
    EXPECT_TRUE(outer.error().is(origin.error()));

    // The kind and the platform code are independent.
    Error coded =
        Error::wrap(core::Failure::FetchingFile, "fetch: {}",
                    core::systemError("open x", std::make_error_code(std::errc::io_error)));
    // The code comes from the inner system error and the kind from the wrap; neither replaces the
    // other.
    EXPECT_EQ(coded.code(), std::errc::io_error);
    EXPECT_EQ(coded.failure(), core::Failure::FetchingFile);
    EXPECT_EQ(core::errorf(core::Failure::MetadataExpired, "expired at {}", 5).message(),
              "expired at 5");
}
