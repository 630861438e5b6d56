// ZarnProcess on Windows: CreateProcessW with the command line quoted as the executor quotes it,
// TerminateProcess, WaitForSingleObject.
#include <windows.h>

#include <psapi.h>

#include "common/core/windows.hpp"
#include "common/executor/command_line.hpp"
#include "tests/daemon/zarn_process.hpp"

namespace daemon_test {

struct ZarnProcess::Native {
    HANDLE process = nullptr;
};

namespace {

// A file the child writes an output stream to (created or emptied); our copy is closed once
// the child holds its own.
HANDLE outputFor(const std::string& path) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(core::Widen(path).c_str(), GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void closeOutput(HANDLE handle) {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

}  // namespace

ZarnProcess::ZarnProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::string& outputFile, const std::string& errorFile)
    : native_(std::make_unique<Native>()) {
    const HANDLE out = outputFor(outputFile);
    const HANDLE err = errorFile.empty() ? out : outputFor(errorFile);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring application = core::Widen(program);
    std::wstring line = core::Widen(executor::WindowsCommandLine(program, args));
    PROCESS_INFORMATION info{};
    if (out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE &&
        CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
        native_->process = info.hProcess;
        CloseHandle(info.hThread);
    }
    closeOutput(out);
    if (err != out) closeOutput(err);
}

ZarnProcess::~ZarnProcess() {
    if (!started()) return;
    if (!code_) {
        TerminateProcess(native_->process, 1);
        wait(std::chrono::seconds(10));
    }
    CloseHandle(native_->process);
}

bool ZarnProcess::started() const {
    return native_->process != nullptr;
}

std::optional<int> ZarnProcess::wait(std::chrono::milliseconds timeout) {
    if (code_ || !started()) return code_;
    if (WaitForSingleObject(native_->process, static_cast<DWORD>(timeout.count())) !=
        WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(native_->process, &code)) return std::nullopt;
    PROCESS_MEMORY_COUNTERS memory{};
    if (GetProcessMemoryInfo(native_->process, &memory, sizeof memory)) {
        peakKiB_ = static_cast<long>(memory.PeakWorkingSetSize / 1024);
    }
    code_ = static_cast<int>(code);
    return code_;
}

void adoptOrphans(bool) {
    // The process under test keeps its children in a job object of its own; they stay
    // observable through their ids.
}

bool processEnded(long pid, std::chrono::milliseconds timeout) {
    const HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;  // no process with this id any more
    const bool ended =
        WaitForSingleObject(process, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
    if (!ended) TerminateProcess(process, 1);
    CloseHandle(process);
    return ended;
}

}  // namespace daemon_test
