#include "common/files/files.hpp"
#include "zarn/repository/fetcher.hpp"

#ifdef _WIN32
#include <aclapi.h>
#include <windows.h>

#include <string>

#include "common/core/windows.hpp"
#endif

namespace zarn_repository {

#ifdef _WIN32

// Adds an entry granting the local group "USERS" full control (inherited by sub-folders and
// files) to the entries the list already has, and protects the list from the parent's entries.
core::Status makeWritable(const std::string& filePath) {
    auto fail = [&](DWORD code) {
        return core::fail("failed to chmod {}: {}", filePath,
                          std::error_code(static_cast<int>(code), core::Win32Category()).message());
    };
    std::wstring path = core::Widen(filePath);

    PACL oldAcl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD code = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, &oldAcl, nullptr, &descriptor);
    if (code != ERROR_SUCCESS) return fail(code);

    EXPLICIT_ACCESSW access{};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
    access.Trustee.TrusteeType = TRUSTEE_IS_GROUP;
    access.Trustee.ptstrName = const_cast<LPWSTR>(L"USERS");

    PACL newAcl = nullptr;
    code = SetEntriesInAclW(1, &access, oldAcl, &newAcl);
    if (code == ERROR_SUCCESS) {
        code =
            SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, newAcl, nullptr);
        LocalFree(newAcl);
    }
    LocalFree(descriptor);
    if (code != ERROR_SUCCESS) return fail(code);
    return {};
}

#else

namespace {

// "failed to chmod <path>: <cause>", keeping the cause.
std::unexpected<core::Error> chmodFailed(const std::string& filePath, const core::Error& cause) {
    return core::wrapped("failed to chmod {}: {}", filePath, cause);
}

}  // namespace

// Execute bits are kept; the bit that lets everybody write is always cleared.
core::Status makeWritable(const std::string& filePath) {
    auto info = files::Stat(filePath);
    if (!info) return chmodFailed(filePath, info.error());
    auto mode = static_cast<unsigned>(info->mode);
    mode = (mode | 0664u) & ~0002u;
    if (auto changed = files::Chmod(filePath, mode); !changed) {
        return chmodFailed(filePath, changed.error());
    }
    return {};
}

#endif

}  // namespace zarn_repository
