// The block writer of the download engine, with and without writer threads: blocks of several
// files arrive in order, a write failure is kept for its file only, and a discarded file gets
// no more bytes.

#include <fcntl.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"
#include "zarn/repository/block_writer.hpp"

namespace {

using zarn_repository::Block;
using zarn_repository::BLOCK_SIZE;
using zarn_repository::BlockWriter;
using zarn_repository::WriteTarget;

// The tests open real files, wrap each in a WriteTarget, submit blocks taken from the writer's own
// pool and drain every target before reading its file back.
class BlockWriterTest : public testing_support::TempDirTest {
protected:
    // A failed open is recorded and gives an empty File, so the error is never dereferenced as a
    // file.
    files::File open(const std::string& name, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
        auto file = files::OpenFile(dir / name, flags, 0644);
        EXPECT_TRUE(file) << file.error().message();
        return file ? std::move(*file) : files::File();
    }
};

// The target keeps a pointer, so the file must stay in place and outlive it. The lane may exceed
// the writer's lane count: the tests pass 1 and 2 with zero or one lane.
WriteTarget targetOf(files::File& file, std::size_t lane) {
    WriteTarget target;
    target.file = &file;
    target.lane = lane;
    return target;
}

// take() can block until a block comes back, so every block filled here must be submitted. size
// must not exceed the block's capacity.
Block filled(BlockWriter& writer, char letter, std::size_t size = BLOCK_SIZE) {
    Block block = writer.take();
    std::fill_n(block.data.get(), size, letter);
    block.size = size;
    return block;
}

TEST_F(BlockWriterTest, BlocksOfSeveralFilesArriveInOrder) {
    // Zero lanes means no writer threads, one lane makes both files share it, and three leave room
    // for one each.
    for (std::size_t lanes : {0u, 1u, 3u}) {
        SCOPED_TRACE(lanes);
        files::File a = open("a"), b = open("b");
        // Two blocks in all: take() must wait for the lanes to hand blocks back.
        BlockWriter writer(lanes, 2);
        WriteTarget ta = targetOf(a, 0), tb = targetOf(b, 1);
        std::string expectA, expectB;
        // Ten blocks pass through a pool of two. File a gets full blocks of 'a' to 'e', file b
        // 1000 bytes each of 'k' to 'o', so a swapped or misplaced block changes the content.
        for (char letter = 'a'; letter < 'a' + 5; ++letter) {
            writer.submit(ta, filled(writer, letter));
            writer.submit(tb, filled(writer, static_cast<char>(letter + 10), 1000));
            expectA += std::string(BLOCK_SIZE, letter);
            expectB += std::string(1000, static_cast<char>(letter + 10));
        }
        // Blocks may still be waiting in a lane; the files must not be closed before their targets
        // are drained.
        EXPECT_TRUE(writer.drain(ta));
        EXPECT_TRUE(writer.drain(tb));
        ASSERT_TRUE(a.close());
        ASSERT_TRUE(b.close());
        // Compared as a bool so that a mismatch does not print five whole blocks.
        EXPECT_TRUE(testing_support::readFile(dir / "a") == expectA);
        EXPECT_EQ(testing_support::readFile(dir / "b"), expectB);
    }
}

TEST_F(BlockWriterTest, FailureAndDiscardStayWithTheirFile) {
    for (std::size_t lanes : {0u, 1u}) {
        SCOPED_TRACE(lanes);
        // O_RDONLY without O_CREAT needs the file to exist already.
        testing_support::writeFile(dir / "readonly", "");
        files::File bad = open("readonly", O_RDONLY);  // every write fails
        files::File good = open("good");
        files::File dropped = open("dropped");
        BlockWriter writer(lanes, 4);
        WriteTarget tBad = targetOf(bad, 0), tGood = targetOf(good, 1),
                    tDropped = targetOf(dropped, 2);
        writer.discard(tDropped);
        writer.submit(tBad, filled(writer, 'x'));
        writer.submit(tGood, filled(writer, 'y', 10));
        writer.submit(tDropped, filled(writer, 'z', 10));
        // The write error surfaces at drain, and failure() still reports it afterwards.
        auto failed = writer.drain(tBad);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().message().starts_with("write ")) << failed.error().message();
        ASSERT_TRUE(writer.failure(tBad));
        EXPECT_FALSE(writer.failure(tGood));
        EXPECT_TRUE(writer.drain(tGood));
        // Discarding is not a failure: the drain succeeds although the submitted block was
        // dropped.
        EXPECT_TRUE(writer.drain(tDropped));
        EXPECT_EQ(testing_support::readFile(dir / "good"), std::string(10, 'y'));
        EXPECT_EQ(testing_support::readFile(dir / "dropped"), "");
    }
}

}  // namespace
