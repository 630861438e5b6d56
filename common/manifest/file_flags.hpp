#pragma once
// The flag set of a manifest entry, kept in two bytes: for each of the six flags whether it is
// present and whether it is set. It behaves like the map from flag to truth value that the
// format describes (a flag may be present but false; IsDir asks only for presence), without a
// heap node per flag: a manifest of a hundred thousand rows would otherwise spend most of its
// memory and parse time on those nodes.

#include <cstdint>
#include <initializer_list>
#include <utility>

namespace manifest {

// A flag's value is the character code of its letter.
enum class FileFlag : std::int32_t {
    COMPRESSED = 'c',  // a compressed archive; its row carries two more columns
    DIRECTORY = 'd',
    READ = 'r',  // permission bit 0400
    SYMLINK = 's',
    WRITE = 'w',    // permission bit 0200
    EXECUTE = 'x',  // permission bit 0100
};

class FileFlags {
public:
    // What operator[] returns: reads and writes one flag's truth value.
    class reference {
    public:
        reference& operator=(bool value) {
            flags_.set(flag_, value);
            return *this;
        }
        operator bool() const { return flags_.test(flag_); }

    private:
        friend class FileFlags;
        reference(FileFlags& flags, FileFlag flag) : flags_(flags), flag_(flag) {}
        FileFlags& flags_;
        FileFlag flag_;
    };

    FileFlags() = default;
    FileFlags(std::initializer_list<std::pair<FileFlag, bool>> flags) {
        for (const auto& [flag, value] : flags) set(flag, value);
    }

    // As with a map, a flag that is not present is added with the value false.
    reference operator[](FileFlag flag) {
        present_ |= bit(flag);
        return reference(*this, flag);
    }
    // Present, whatever its value.
    bool contains(FileFlag flag) const { return (present_ & bit(flag)) != 0; }
    // Present and true.
    bool test(FileFlag flag) const { return (values_ & bit(flag)) != 0; }
    void set(FileFlag flag, bool value = true) {
        present_ |= bit(flag);
        values_ = static_cast<std::uint8_t>(value ? values_ | bit(flag) : values_ & ~bit(flag));
    }
    // Returns how many flags were removed (0 or 1), as a map's erase does.
    int erase(FileFlag flag) {
        int removed = contains(flag) ? 1 : 0;
        present_ = static_cast<std::uint8_t>(present_ & ~bit(flag));
        values_ = static_cast<std::uint8_t>(values_ & ~bit(flag));
        return removed;
    }
    void clear() { present_ = values_ = 0; }
    bool empty() const { return present_ == 0; }

    bool operator==(const FileFlags&) const = default;

private:
    // The six letters map to bits 0 to 5; anything else to no bit, so it is never stored.
    static std::uint8_t bit(FileFlag flag) {
        switch (flag) {
            case FileFlag::COMPRESSED: return 0x01;
            case FileFlag::DIRECTORY: return 0x02;
            case FileFlag::READ: return 0x04;
            case FileFlag::SYMLINK: return 0x08;
            case FileFlag::WRITE: return 0x10;
            case FileFlag::EXECUTE: return 0x20;
        }
        return 0;
    }

    std::uint8_t present_ = 0;
    std::uint8_t values_ = 0;
};

}  // namespace manifest
