#pragma once
// A Windows handle that closes itself (see unique_handle.hpp). Kept apart from the other
// helpers so that only the files that work with handles include <windows.h>.
#ifdef _WIN32

#include <windows.h>

#include "common/core/unique_handle.hpp"

namespace core {

// Windows answers a failed call with a null handle or with INVALID_HANDLE_VALUE, depending on
// the call; neither is closed.
struct WinHandleTraits {
    using Type = HANDLE;
    static Type empty() { return nullptr; }
    static bool holds(HANDLE handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
    static void release(HANDLE handle) { CloseHandle(handle); }
};
using WinHandle = UniqueHandle<WinHandleTraits>;

}  // namespace core

#endif
