/*
 * Implements a manifest entry that keeps its path, hash and compression algorithm back to back in
 * one heap block, with three stored sizes to tell them apart. Construction, copying and the text
 * setters go through one routine that builds a new block and then swaps it in, while moves take
 * over the block itself. The block and the sizes must change together. The remaining functions
 * compare entries and turn their flags into a mode or a text.
 */
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/manifest/manifest.hpp"

namespace manifest {

namespace {

// Sizes are stored in 32 bits, so a longer text throws instead of being cut short. setTexts calls
// this before it changes the entry.
std::uint32_t textSize(std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw std::length_error("manifest entry text longer than 4 GiB");
    }
    return static_cast<std::uint32_t>(text.size());
}

}  // namespace

FileEntry::FileEntry(std::string_view path, std::int64_t size, std::string_view hash,
                     FileFlags flags, std::int64_t uncompressedSize,
                     std::string_view compressionAlgorithm)
    : Size(size), UncompressedSize(uncompressedSize), Flags(flags) {
    setTexts(path, hash, compressionAlgorithm);
}

FileEntry::FileEntry(const FileEntry& other)
    : Size(other.Size), UncompressedSize(other.UncompressedSize), Flags(other.Flags) {
    setTexts(other.Path(), other.Hash(), other.CompressionAlgorithm());
}

// The source's sizes are set to 0 along with the loss of its block, so it is left with three empty
// texts and not with sizes that describe memory it no longer owns. Its numbers and flags keep
// their values.
FileEntry::FileEntry(FileEntry&& other) noexcept
    : Size(other.Size),
      UncompressedSize(other.UncompressedSize),
      text_(std::move(other.text_)),
      pathSize_(std::exchange(other.pathSize_, 0)),
      hashSize_(std::exchange(other.hashSize_, 0)),
      algorithmSize_(std::exchange(other.algorithmSize_, 0)),
      Flags(other.Flags) {}

FileEntry& FileEntry::operator=(FileEntry&& other) noexcept {
    if (this != &other) {
        Size = other.Size;
        UncompressedSize = other.UncompressedSize;
        text_ = std::move(other.text_);
        pathSize_ = std::exchange(other.pathSize_, 0);
        hashSize_ = std::exchange(other.hashSize_, 0);
        algorithmSize_ = std::exchange(other.algorithmSize_, 0);
        Flags = other.Flags;
    }
    return *this;
}

FileEntry& FileEntry::operator=(const FileEntry& other) {
    if (this != &other) {
        // setTexts copies into a new block before it lets the old one go.
        setTexts(other.Path(), other.Hash(), other.CompressionAlgorithm());
        Size = other.Size;
        UncompressedSize = other.UncompressedSize;
        Flags = other.Flags;
    }
    return *this;
}

// The new block is filled before the old one is released, so any of the arguments may view this
// entry's own texts.
void FileEntry::setTexts(std::string_view path, std::string_view hash, std::string_view algorithm) {
    const std::uint32_t pathSize = textSize(path);
    const std::uint32_t hashSize = textSize(hash);
    const std::uint32_t algorithmSize = textSize(algorithm);
    // Widening the first operand makes the sum std::size_t, as three sizes that each fit in 32
    // bits may not fit in 32 bits together.
    const std::size_t total = std::size_t{pathSize} + hashSize + algorithmSize;
    std::unique_ptr<char[]> text;
    // With three empty texts nothing is allocated and text_ becomes null.
    if (total > 0) {
        text = std::make_unique_for_overwrite<char[]>(total);
        char* out = text.get();
        // An empty view may hold a null pointer, which must not be passed to memcpy even for zero
        // bytes, hence the checks. With sizes 3, 4 and 2 the texts start at offsets 0, 3 and 7.
        if (pathSize > 0) std::memcpy(out, path.data(), pathSize);
        if (hashSize > 0) std::memcpy(out + pathSize, hash.data(), hashSize);
        if (algorithmSize > 0)
            std::memcpy(out + pathSize + hashSize, algorithm.data(), algorithmSize);
    }
    text_ = std::move(text);
    pathSize_ = pathSize;
    hashSize_ = hashSize;
    algorithmSize_ = algorithmSize;
}

// Changing one text rebuilds the whole block, so views taken earlier of the entry's other texts
// become invalid too. The same holds for the two setters below.
void FileEntry::setPath(std::string_view path) {
    setTexts(path, Hash(), CompressionAlgorithm());
}

void FileEntry::setHash(std::string_view hash) {
    setTexts(Path(), hash, CompressionAlgorithm());
}

void FileEntry::setCompressionAlgorithm(std::string_view algorithm) {
    setTexts(Path(), Hash(), algorithm);
}

bool FileEntry::operator==(const FileEntry& other) const {
    return Path() == other.Path() && Size == other.Size && Hash() == other.Hash() &&
           Flags == other.Flags && UncompressedSize == other.UncompressedSize &&
           CompressionAlgorithm() == other.CompressionAlgorithm();
}

bool FileEntry::hasFlag(FileFlag flag) const {
    return Flags.test(flag);
}

bool FileEntry::IsDir() const {
    return Flags.contains(FileFlag::DIRECTORY);
}

bool FileEntry::IsSymlink() const {
    return hasFlag(FileFlag::SYMLINK);
}

// Gives owner permission bits only: read and execute make 0500. Directory and symlink flags have
// no effect on the result.
unsigned FileEntry::FileMode() const {
    unsigned mode = 0;
    if (hasFlag(FileFlag::READ)) mode |= 0400;
    if (hasFlag(FileFlag::WRITE)) mode |= 0200;
    if (hasFlag(FileFlag::EXECUTE)) mode |= 0100;
    return mode;
}

std::string getStringifiedFlags(const FileEntry& entry) {
    // The order is fixed here, so equal flag sets give the same text. A flag missing from this
    // list would not be written.
    static constexpr FileFlag order[] = {FileFlag::COMPRESSED, FileFlag::SYMLINK,
                                         FileFlag::DIRECTORY,  FileFlag::READ,
                                         FileFlag::WRITE,      FileFlag::EXECUTE};
    std::string text;
    for (FileFlag flag : order) {
        if (entry.hasFlag(flag)) text += static_cast<char>(flag);
    }
    return text;
}

}  // namespace manifest
