/*
 * Works out where things lie in a zip from bytes the caller passes in, and opens no file itself.
 * FindZipDirectory gets the directory's place from the end record or, behind a locator, from the
 * zip64 end record, and that place bounds what ReadZipRecord accepts. The records are walked by
 * passing each one's end back in as the next position, as ReadZipDirectory does here and
 * ZipCatalog::Read does with its own checks added. EntrySpans then turns the entries into byte
 * ranges. Offsets and sizes stay unsigned until they pass their limits, and only then become
 * signed.
 */
#include "common/archive/zip_directory.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <unordered_map>

namespace archive {

namespace {

// Signatures are compared as little-endian numbers: the file's bytes 50 4b 05 06 read as
// 0x06054b50.
constexpr std::uint32_t END_SIGNATURE = 0x06054b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIGNATURE = 0x07064b50;
constexpr std::uint32_t ZIP64_END_SIGNATURE = 0x06064b50;
constexpr std::uint32_t DIRECTORY_SIGNATURE = 0x02014b50;
// Lengths of the fixed parts only; names, extra fields and comments come on top. ZIP_TAIL_BYTES in
// the header is built from the same 22, 20 and 56.
constexpr std::size_t END_BYTES = 22;
constexpr std::size_t ZIP64_LOCATOR_BYTES = 20;
constexpr std::size_t ZIP64_END_BYTES = 56;
constexpr std::size_t DIRECTORY_ENTRY_BYTES = 46;
constexpr std::int64_t LOCAL_HEADER_BYTES = 30;
constexpr std::uint16_t ZIP64_EXTRA = 0x0001;

// Little-endian fields at a position the caller has checked to lie inside the bytes.
std::uint64_t readLE(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t value = 0;
    // Goes from the highest byte down, so each shift makes room for the next lower one. The
    // unsigned char cast keeps a byte of 0x80 or more from being sign-extended over the bytes
    // already gathered.
    for (std::size_t i = width; i-- > 0;) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}
std::uint16_t u16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>(readLE(b, at, 2));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
    return static_cast<std::uint32_t>(readLE(b, at, 4));
}
std::uint64_t u64(std::string_view b, std::size_t at) {
    return readLE(b, at, 8);
}

// Checks a directory place against the file and the limits; `endAt` is where the records after
// the directory begin.
core::Result<ZipDirectoryPlace> checkedPlace(std::uint64_t offset, std::uint64_t size,
                                             std::uint64_t entries, std::int64_t endAt) {
    // The two caps come first because the product further down relies on them: with at most
    // 1,000,000 entries, entries * 46 cannot wrap.
    if (size > static_cast<std::uint64_t>(MAX_ZIP_DIRECTORY_BYTES)) {
        return core::fail("zip central directory of {} bytes is larger than the {} bytes allowed",
                          size, MAX_ZIP_DIRECTORY_BYTES);
    }
    if (entries > static_cast<std::uint64_t>(MAX_ZIP_ENTRIES)) {
        return core::fail("zip claims {} entries, more than the {} allowed", entries,
                          MAX_ZIP_ENTRIES);
    }
    // Size is compared with the room left after the offset, as the sum of two 64-bit values from
    // the file could wrap. With endAt 1000 and offset 900, a size of 200 exceeds the remaining 100
    // and fails.
    if (offset > static_cast<std::uint64_t>(endAt) ||
        size > static_cast<std::uint64_t>(endAt) - offset) {
        return core::fail("zip central directory at {} ({} bytes) lies outside the file", offset,
                          size);
    }
    // Each record takes at least 46 bytes, so 3 entries need 138. ZipCatalog::Read depends on this
    // when it subtracts count * 46 from the directory's size.
    if (entries * DIRECTORY_ENTRY_BYTES > size) {
        return core::fail("zip claims {} entries in a central directory of {} bytes", entries,
                          size);
    }
    return ZipDirectoryPlace{static_cast<std::int64_t>(offset), static_cast<std::int64_t>(size),
                             static_cast<std::int64_t>(entries)};
}

// The end record counts the entries on its own disk apart from all entries; a zip of one disk
// has the same number in both.
core::Error entriesElsewhere() {
    return core::Error("zip end record counts entries on other disks");
}

// The zip64 end record the locator before the end record points to.
core::Result<ZipDirectoryPlace> zip64Place(std::string_view tail, std::int64_t tailOffset,
                                           std::size_t locatorAt) {
    if (u32(tail, locatorAt + 4) != 0) return core::fail("zip spans several disks");
    const std::uint64_t recordOffset = u64(tail, locatorAt + 8);
    const auto locatorOffset = tailOffset + static_cast<std::int64_t>(locatorAt);
    // The record's 56 fixed bytes must lie within the tail and end no later than the locator. The
    // first two comparisons keep the subtractions from wrapping. With the locator at 1100, the
    // record can begin at 1044 at the latest.
    if (recordOffset < static_cast<std::uint64_t>(tailOffset) ||
        recordOffset > static_cast<std::uint64_t>(locatorOffset) ||
        static_cast<std::uint64_t>(locatorOffset) - recordOffset < ZIP64_END_BYTES) {
        return core::fail("zip64 end record at {} lies outside the end of the file", recordOffset);
    }
    const auto at = static_cast<std::size_t>(recordOffset - static_cast<std::uint64_t>(tailOffset));
    if (u32(tail, at) != ZIP64_END_SIGNATURE) {
        return core::fail("no zip64 end record at {}", recordOffset);
    }
    // The directory must end before the zip64 record itself, so that record's offset is the limit
    // here, not the end record's.
    auto place = checkedPlace(u64(tail, at + 48), u64(tail, at + 40), u64(tail, at + 32),
                              static_cast<std::int64_t>(recordOffset));
    if (place && u64(tail, at + 24) != u64(tail, at + 32))
        return std::unexpected(entriesElsewhere());
    return place;
}

// Reads the zip64 extra field of a directory entry for the fields the fixed part marks as
// stored there.
core::Status readZip64Extra(std::string_view extra, bool sizeThere, bool compressedThere,
                            bool offsetThere, std::uint64_t& size, std::uint64_t& compressed,
                            std::uint64_t& offset) {
    for (std::size_t at = 0; at + 4 <= extra.size();) {
        const std::uint16_t id = u16(extra, at);
        const std::uint16_t length = u16(extra, at + 2);
        // A block that claims more than is left ends the walk without an error of its own; the
        // call then fails only if a marked field is still unread.
        if (at + 4 + length > extra.size()) break;
        if (id == ZIP64_EXTRA) {
            std::size_t field = at + 4;
            const std::size_t end = field + length;
            auto next = [&](std::uint64_t& value) {
                if (field + 8 > end) return false;
                value = u64(extra, field);
                field += 8;
                return true;
            };
            // The block holds only the marked values, in this fixed order, so the order of the
            // calls matters. With size and offset marked, size comes from the first 8 bytes and
            // offset from the next 8. Unmarked fields skip next and keep their 32-bit values.
            if ((sizeThere && !next(size)) || (compressedThere && !next(compressed)) ||
                (offsetThere && !next(offset))) {
                return core::fail("zip64 extra field too short");
            }
            return {};
        }
        at += 4 + length;
    }
    if (sizeThere || compressedThere || offsetThere) return core::fail("zip64 extra field missing");
    return {};
}

}  // namespace

core::Result<ZipDirectoryPlace> FindZipDirectory(std::string_view tail, std::int64_t tailOffset,
                                                 std::int64_t fileSize) {
    // Later steps turn file offsets into tail positions by subtracting tailOffset, which holds
    // only if the tail reaches exactly to the file's end.
    if (tailOffset < 0 || tailOffset + static_cast<std::int64_t>(tail.size()) != fileSize) {
        return core::fail("the bytes given are not the end of the zip");
    }
    if (tail.size() < END_BYTES) return core::fail("too short for a zip ({} bytes)", fileSize);
    // The end record is the last one whose comment reaches exactly to the end of the file.
    for (std::size_t at = tail.size() - END_BYTES + 1; at-- > 0;) {
        if (u32(tail, at) != END_SIGNATURE) continue;
        // The comment length must account for all remaining bytes, which passes over a signature
        // that merely occurs in other data. In a tail of 100 bytes, a record at 70 needs a comment
        // of 8.
        if (at + END_BYTES + u16(tail, at + 20) != tail.size()) continue;
        const std::uint16_t disk = u16(tail, at + 4);
        const std::uint16_t directoryDisk = u16(tail, at + 6);
        if (disk != 0 || directoryDisk != 0) return core::fail("zip spans several disks");
        const std::uint16_t entriesHere = u16(tail, at + 8);
        const std::uint16_t entries = u16(tail, at + 10);
        const std::uint32_t size = u32(tail, at + 12);
        const std::uint32_t offset = u32(tail, at + 16);
        // With a locator directly in front, the zip64 record alone gives the place, and the counts
        // and sizes read above are not used. This has to come before the test for all-ones values,
        // which are normal in such a zip.
        if (at >= ZIP64_LOCATOR_BYTES &&
            u32(tail, at - ZIP64_LOCATOR_BYTES) == ZIP64_LOCATOR_SIGNATURE) {
            return zip64Place(tail, tailOffset, at - ZIP64_LOCATOR_BYTES);
        }
        // All ones in a field means that the real value is in the zip64 record, so it cannot be
        // taken as a number.
        if (entries == 0xffff || size == 0xffffffff || offset == 0xffffffff) {
            return core::fail("zip needs a zip64 end record but has no locator");
        }
        auto place =
            checkedPlace(offset, size, entries, tailOffset + static_cast<std::int64_t>(at));
        if (place && entriesHere != entries) return std::unexpected(entriesElsewhere());
        return place;
    }
    return core::fail("no zip end record in the last {} bytes", tail.size());
}

core::Result<ZipRecord> ReadZipRecord(std::string_view directory, std::size_t at,
                                      std::int64_t index, const ZipDirectoryPlace& place) {
    // The position is tested before the subtraction, which would otherwise wrap. The signature
    // also catches a walk that has got out of step through a wrong length in the record before.
    if (at > directory.size() || directory.size() - at < DIRECTORY_ENTRY_BYTES ||
        u32(directory, at) != DIRECTORY_SIGNATURE) {
        return core::fail("zip central directory entry {} is damaged", index);
    }
    ZipRecord record;
    record.madeBy = u16(directory, at + 4);
    record.flags = u16(directory, at + 8);
    record.method = u16(directory, at + 10);
    record.crc = u32(directory, at + 16);
    const std::uint32_t compressed32 = u32(directory, at + 20);
    const std::uint32_t size32 = u32(directory, at + 24);
    const std::size_t nameLength = u16(directory, at + 28);
    const std::size_t extraLength = u16(directory, at + 30);
    const std::size_t commentLength = u16(directory, at + 32);
    record.diskStart = u16(directory, at + 34);
    record.externalAttributes = u32(directory, at + 38);
    const std::uint32_t offset32 = u32(directory, at + 42);
    if (nameLength > MAX_ZIP_NAME_BYTES) {
        return core::fail("zip entry {} has a name of {} bytes, more than the {} allowed", index,
                          nameLength, MAX_ZIP_NAME_BYTES);
    }
    // Three 16-bit lengths cannot overflow the sum, and checking it once covers the three substr
    // calls below. A record at 0 with a name of 5 and extra fields of 20 ends at 71.
    record.end = at + DIRECTORY_ENTRY_BYTES + nameLength + extraLength + commentLength;
    if (record.end > directory.size()) {
        return core::fail("zip central directory entry {} runs past the directory", index);
    }
    record.name = directory.substr(at + DIRECTORY_ENTRY_BYTES, nameLength);
    record.extra = directory.substr(at + DIRECTORY_ENTRY_BYTES + nameLength, extraLength);
    record.comment =
        directory.substr(at + DIRECTORY_ENTRY_BYTES + nameLength + extraLength, commentLength);
    std::uint64_t size = size32;
    std::uint64_t compressed = compressed32;
    std::uint64_t offset = offset32;
    const bool sizeThere = size32 == 0xffffffff;
    const bool compressedThere = compressed32 == 0xffffffff;
    const bool offsetThere = offset32 == 0xffffffff;
    // ZipCatalog's check of the extra fields uses this count: two marked fields require a zip64
    // block of exactly 16 bytes.
    record.zip64Fields = int{sizeThere} + int{compressedThere} + int{offsetThere};
    if (auto read = readZip64Extra(record.extra, sizeThere, compressedThere, offsetThere, size,
                                   compressed, offset);
        !read) {
        return core::fail("zip entry {}: {}", index, read.error());
    }
    // At least the 30 fixed bytes of the local header must fit before the directory: with the
    // directory at 1000, the highest offset accepted is 970. Both values are then small enough for
    // the signed casts below.
    if (offset >= static_cast<std::uint64_t>(place.offset) ||
        static_cast<std::uint64_t>(place.offset) - offset <
            static_cast<std::uint64_t>(LOCAL_HEADER_BYTES) ||
        compressed > static_cast<std::uint64_t>(place.offset)) {
        return core::fail("zip entry {} at {} ({} bytes) lies outside the file", index, offset,
                          compressed);
    }
    // The uncompressed size cannot be measured against the file, so the only demand is that it
    // fits the signed field.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return core::fail("zip entry {} claims {} bytes", index, size);
    }
    record.localHeaderOffset = static_cast<std::int64_t>(offset);
    record.compressedSize = static_cast<std::int64_t>(compressed);
    record.size = static_cast<std::int64_t>(size);
    return record;
}

core::Result<std::vector<ZipDirectoryEntry>> ReadZipDirectory(std::string_view directory,
                                                              const ZipDirectoryPlace& place) {
    if (static_cast<std::int64_t>(directory.size()) != place.size) {
        return core::fail("zip central directory: {} bytes given for {}", directory.size(),
                          place.size);
    }
    std::vector<ZipDirectoryEntry> entries;
    entries.reserve(static_cast<std::size_t>(place.entries));
    std::size_t at = 0;
    for (std::int64_t i = 0; i < place.entries; ++i) {
        auto record = ReadZipRecord(directory, at, i, place);
        if (!record) return std::unexpected(record.error());
        // The name is copied, so the entries may outlive the directory's bytes, which the record
        // only views.
        entries.push_back(
            {std::string(record->name), record->localHeaderOffset, record->compressedSize});
        at = record->end;
    }
    return entries;
}

core::Result<std::vector<ZipSpan>> EntrySpans(const std::vector<ZipDirectoryEntry>& entries,
                                              const std::vector<std::string>& names,
                                              const ZipDirectoryPlace& place, std::int64_t gap) {
    // Holds the starts of all entries, not just the named ones, because a span ends at whichever
    // header comes next.
    std::set<std::int64_t> starts;
    std::unordered_map<std::string_view, const ZipDirectoryEntry*> first;
    for (const ZipDirectoryEntry& entry : entries) {
        starts.insert(entry.localHeaderOffset);
        // try_emplace leaves an existing key alone, which makes the first of two equal names
        // count. The keys view the names in `entries`.
        first.try_emplace(entry.name, &entry);
    }
    std::vector<ZipSpan> spans;
    for (const std::string& name : names) {
        auto found = first.find(name);
        if (found == first.end()) continue;
        const ZipDirectoryEntry& entry = *found->second;
        // Looks for a strictly greater start, so entries sharing an offset get the same end. With
        // starts 0, 100 and 250 and the directory at 400, the entry at 100 ends at 250 and the one
        // at 250 ends at 400.
        auto after = starts.upper_bound(entry.localHeaderOffset);
        const std::int64_t end = after == starts.end() ? place.offset : *after;
        if (end - entry.localHeaderOffset < LOCAL_HEADER_BYTES + entry.compressedSize) {
            return core::fail("zip entry {} ({} bytes at {}) does not fit before the next at {}",
                              entry.name, entry.compressedSize, entry.localHeaderOffset, end);
        }
        spans.push_back({entry.localHeaderOffset, end - entry.localHeaderOffset});
    }
    // The joining below compares each span with the last one only, which works only in ascending
    // order.
    std::ranges::sort(spans, {}, &ZipSpan::offset);
    std::vector<ZipSpan> joined;
    for (const ZipSpan& span : spans) {
        if (!joined.empty()) {
            ZipSpan& last = joined.back();
            const std::int64_t lastEnd = last.offset + last.length;
            if (span.offset <= lastEnd + gap) {
                // The larger end is kept in case the span lies inside the last one. With a gap of
                // 10, 50 bytes at 100 and 20 bytes at 155 become 75 bytes at 100, including the 5
                // between them.
                last.length = std::max(lastEnd, span.offset + span.length) - last.offset;
                continue;
            }
        }
        joined.push_back(span);
    }
    return joined;
}

}  // namespace archive
