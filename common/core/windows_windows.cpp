/*
 * Turns Windows error values into standard error codes with readable text, and converts strings
 * between UTF-8 and UTF-16. Win32Error pairs a value with the one category object, whose message()
 * fetches the system's text and passes it through Narrow. Comparing such a code with a std::errc
 * goes through the mapping in default_error_condition.
 */
#include "common/core/windows.hpp"

#include <windows.h>

#include <fmt/format.h>

namespace core {

namespace {

class Win32ErrorCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    // Windows' own text without its closing line break.
    std::string message(int code) const override {
        wchar_t* text = nullptr;
        // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`,
        // which is why a pointer to the pointer is cast. IGNORE_INSERTS leaves placeholders such
        // as %1 alone, as no arguments are passed. The language is fixed so that the wording does
        // not follow the user's settings.
        DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, static_cast<DWORD>(code),
                                      MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                      reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        // Covers values for which the system has no English text.
        if (length == 0 || text == nullptr) return "Windows error " + std::to_string(code);
        // Copied first, because LocalFree ends the life of the system's buffer.
        std::wstring wide(text, length);
        LocalFree(text);
        while (!wide.empty() &&
               (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
            wide.pop_back();
        }
        return Narrow(wide);
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<DWORD>(code)) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_BAD_NETPATH:
            case ERROR_BAD_NET_NAME:
            case ERROR_INVALID_DRIVE: return std::errc::no_such_file_or_directory;
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
            case ERROR_LOCK_VIOLATION: return std::errc::permission_denied;
            case ERROR_PRIVILEGE_NOT_HELD: return std::errc::operation_not_permitted;
            case ERROR_ALREADY_EXISTS:
            case ERROR_FILE_EXISTS: return std::errc::file_exists;
            case ERROR_DIR_NOT_EMPTY: return std::errc::directory_not_empty;
            case ERROR_DIRECTORY: return std::errc::not_a_directory;
            case ERROR_NOT_SAME_DEVICE: return std::errc::cross_device_link;
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL: return std::errc::no_space_on_device;
            case ERROR_FILENAME_EXCED_RANGE: return std::errc::filename_too_long;
            case ERROR_INVALID_NAME: return std::errc::invalid_argument;
            // An unmapped value stays in this category and so equals no std::errc.
            default: return {code, *this};
        }
    }
};

}  // namespace

std::wstring Widen(std::string_view text) {
    // The conversion call treats a zero length as an error, so empty text is answered here.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // The first call only measures, the second fills. Passing the size explicitly means the view
    // needs no terminator and none is counted in the result.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
}

std::string Narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, narrow.data(), length, nullptr, nullptr);
    return narrow;
}

const std::error_category& Win32Category() {
    // Error categories compare by address, so all codes must share this one object.
    static const Win32ErrorCategory category;
    return category;
}

Error Win32Error(std::string_view what, unsigned long code) {
    // A value above the int range turns negative here; the casts back to DWORD in the category
    // restore it.
    std::error_code ec(static_cast<int>(code), Win32Category());
    // Value 5 with "open x" reads "open x: Access is denied."; keeping `ec` lets callers still
    // test for permission_denied.
    return Error(fmt::format("{}: {}", what, ec.message()), ec);
}

}  // namespace core
