// Windows: the TCP table with owning processes (GetExtendedTcpTable) names the process of each
// connection's end; the account is the user of that process's token.

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it needs.
#include <iphlpapi.h>
#include <sddl.h>
#include <windows.h>

#include <vector>

#include "common/core/win_handle.hpp"
#include "zarn/daemon/endpoint_owner.hpp"

namespace zarn_daemon {

namespace {

// The user SID of a process's token, as bytes; empty when the token cannot be read (a process of
// another account that this one may not open).
std::vector<unsigned char> userOf(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
    const core::WinHandle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return {};
    }
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
}

std::string sidText(std::vector<unsigned char>& sid) {
    LPSTR text = nullptr;
    if (sid.empty() || !ConvertSidToStringSidA(sid.data(), &text))
        return "an account it may not see";
    std::string result = text;
    LocalFree(text);
    return result;
}

// Wine lists connections without their owners (process 0 for every one), and finding that out
// costs it a walk over every process of the machine: seconds, tens of seconds on a busy one.
bool runningUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

core::Result<std::vector<unsigned char>> tcpTable() {
    std::vector<unsigned char> table;
    DWORD size = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Room for connections made between the calls.
        size += size / 4;
        table.resize(size);
        const DWORD status = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size,
                                                 FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
        if (status == NO_ERROR) return table;
        if (status != ERROR_INSUFFICIENT_BUFFER) {
            return core::fail("GetExtendedTcpTable: error {}", status);
        }
    }
    return core::fail("GetExtendedTcpTable: the table keeps growing");
}

}  // namespace

core::Result<EndpointOwner> FindServerOwner(const TcpEnd& server, const TcpEnd& client) {
    in_addr serverAddress{}, clientAddress{};
    if (inet_pton(AF_INET, server.address.c_str(), &serverAddress) != 1 ||
        inet_pton(AF_INET, client.address.c_str(), &clientAddress) != 1) {
        return core::fail("not a numeric IPv4 address: {} or {}", server.address, client.address);
    }
    if (runningUnderWine()) {
        EndpointOwner owner;
        owner.account = "no account named";
        owner.unnamed = true;
        return owner;
    }
    auto table = tcpTable();
    if (!table) return std::unexpected(table.error());
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table->data());
    std::optional<DWORD> pid;
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = rows->table[i];
        if (row.dwLocalAddr == serverAddress.s_addr &&
            ntohs(static_cast<u_short>(row.dwLocalPort)) == server.port &&
            row.dwRemoteAddr == clientAddress.s_addr &&
            ntohs(static_cast<u_short>(row.dwRemotePort)) == client.port) {
            pid = row.dwOwningPid;
        }
    }
    if (!pid) {
        return core::fail("no socket at {}:{} is connected to {}:{}", server.address, server.port,
                          client.address, client.port);
    }
    EndpointOwner owner;
    if (*pid == 0) {
        owner.account = "no account named";
        owner.unnamed = true;
        return owner;
    }
    owner.pid = *pid;
    const core::WinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    std::vector<unsigned char> theirs =
        process ? userOf(process.get()) : std::vector<unsigned char>{};
    std::vector<unsigned char> ours = userOf(GetCurrentProcess());
    owner.account = sidText(theirs);
    owner.sameAccount = !theirs.empty() && theirs == ours;
    return owner;
}

}  // namespace zarn_daemon
