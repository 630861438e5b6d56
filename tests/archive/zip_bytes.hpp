#pragma once
// Test helper: little-endian fields of a zip's bytes, read and written in place, and where the
// central directory's records lie, so that tests can damage a zip exactly where they mean to.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

inline void putLE(std::string& bytes, std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

inline std::uint64_t getLE(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// Where each record of the central directory begins, for a zip without a comment or zip64
// records.
inline std::vector<std::size_t> directoryRecords(const std::string& zip) {
    const std::size_t end = zip.size() - 22;
    std::size_t at = static_cast<std::size_t>(getLE(zip, end + 16, 4));
    std::vector<std::size_t> records;
    for (std::uint64_t i = getLE(zip, end + 10, 2); i > 0; --i) {
        records.push_back(at);
        at += 46 + getLE(zip, at + 28, 2) + getLE(zip, at + 30, 2) + getLE(zip, at + 32, 2);
    }
    return records;
}

// The same zip with a zip64 end record and its locator before the end record, which then marks
// its fields as kept there.
inline std::string zip64Of(const std::string& zip) {
    const std::size_t end = zip.size() - 22;
    const std::uint64_t count = getLE(zip, end + 10, 2);
    std::string record(56, '\0');
    putLE(record, 0, 0x06064b50, 4);
    putLE(record, 4, 44, 8);
    putLE(record, 24, count, 8);
    putLE(record, 32, count, 8);
    putLE(record, 40, getLE(zip, end + 12, 4), 8);
    putLE(record, 48, getLE(zip, end + 16, 4), 8);
    std::string locator(20, '\0');
    putLE(locator, 0, 0x07064b50, 4);
    putLE(locator, 8, end, 8);
    putLE(locator, 16, 1, 4);
    std::string tail = zip.substr(end);
    putLE(tail, 10, 0xffff, 2);
    putLE(tail, 8, 0xffff, 2);
    putLE(tail, 12, 0xffffffff, 4);
    putLE(tail, 16, 0xffffffff, 4);
    return zip.substr(0, end) + record + locator + tail;
}

}  // namespace testing_support
