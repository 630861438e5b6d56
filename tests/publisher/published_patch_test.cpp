// The sizes a patch's record gives, summed over its manifest: folders count for nothing, a
// compressed archive counts at its own size when packed and at its content's size unpacked.

#include <gtest/gtest.h>

#include "common/manifest/manifest.hpp"
#include "publisher/published_patch.hpp"

namespace {

using manifest::FileEntry;
using manifest::FileFlag;

TEST(PatchSizes, SumPackedAndUnpackedBytes) {
    manifest::Manifest patch;
    // A folder's size, whatever the manifest says, is not downloaded.
    patch.FileEntries.emplace_back("1.0_to_1.1.zip", 4096, "",
                                   manifest::FileFlags{{FileFlag::DIRECTORY, true}});
    patch.FileEntries.emplace_back("1.0_to_1.1.zip/operations", 30, "h1");
    patch.FileEntries.emplace_back("1.0_to_1.1.zip/data/a.bin.vcdiff", 200, "h2");
    patch.FileEntries.emplace_back("inner.zip", 1000, "h3",
                                   manifest::FileFlags{{FileFlag::COMPRESSED, true}}, 5000, "zip");
    // A c flag that is present but not set is no compressed archive.
    patch.FileEntries.emplace_back("plain.zip", 70, "h4",
                                   manifest::FileFlags{{FileFlag::COMPRESSED, false}}, 900, "zip");
    const auto sizes = publisher::SizesOf(patch);
    EXPECT_EQ(sizes.packed, 30 + 200 + 1000 + 70);
    EXPECT_EQ(sizes.unpacked, 30 + 200 + 5000 + 70);

    EXPECT_EQ(publisher::SizesOf(manifest::Manifest{}).packed, 0);
    EXPECT_EQ(publisher::SizesOf(manifest::Manifest{}).unpacked, 0);
}

}  // namespace
