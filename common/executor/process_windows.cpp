// Starting and awaiting a child process on Windows with CreateProcessW: no shell is involved, and
// the command line is quoted so that the child's runtime gives every argument back unchanged.
#include <windows.h>

#include <array>
#include <mutex>
#include <set>
#include <thread>

#include "common/core/win_handle.hpp"
#include "common/core/windows.hpp"
#include "common/executor/command_line.hpp"
#include "common/executor/executor.hpp"

namespace executor {

core::Error exitError(int code, std::string message);

namespace {

core::Error lastError(std::string_view what) {
    return core::Win32Error(what, GetLastError());
}

// A pipe whose read end stays with us and whose write end the child inherits.
struct Pipe {
    core::WinHandle read;
    core::WinHandle write;
};

core::Result<Pipe> makePipe() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (!CreatePipe(&r, &w, &inherit, 0)) return std::unexpected(lastError("pipe"));
    Pipe pipe{core::WinHandle(r), core::WinHandle(w)};
    if (!SetHandleInformation(pipe.read.get(), HANDLE_FLAG_INHERIT, 0)) {
        return std::unexpected(lastError("pipe"));
    }
    return pipe;
}

// Reads a pipe until the child's end of it is closed.
void drain(core::WinHandle pipe, std::string* sink) {
    std::array<char, 64 * 1024> buffer{};
    DWORD n = 0;
    while (ReadFile(pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) &&
           n > 0) {
        sink->append(buffer.data(), n);
    }
}

// Children inherit every inheritable handle of this process. Pipes are made and a child started
// under this lock, and our copies of the child's ends closed before it is released, so that no
// child started at the same time by another thread holds a pipe end of another child (which
// would keep that child's output open until both ended).
std::mutex startMutex;

// The children started and not yet awaited, and one job object that holds them together with the
// processes they start themselves, so that a process that has to end at once can take the whole
// tree along (as the POSIX form does with its children). A child whose assignment to the job
// fails (a system without nested jobs) is still reached through its own handle.
struct Children {
    std::mutex mutex;
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    std::set<HANDLE> processes;
};

Children& children() {
    static Children* all = new Children;  // outlives the exit handlers
    return *all;
}

void forget(HANDLE process) {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    c.processes.erase(process);
}

}  // namespace

void KillChildren() {
    Children& c = children();
    std::lock_guard lock(c.mutex);
    if (c.job != nullptr) TerminateJobObject(c.job, 1);
    for (HANDLE process : c.processes) TerminateProcess(process, 1);
}

struct Command::Running {
    core::WinHandle process;
    std::string out;
    std::string err;
    std::jthread outReader;
    std::jthread errReader;
};

Command::Command(std::string path, std::vector<std::string> args)
    : Path(std::move(path)), Args(std::move(args)) {}

Command::~Command() {
    if (running_) (void)Wait();
}

Status Command::Run() {
    if (auto started = Start(); !started) return started;
    return Wait();
}

Status Command::Start() {
    if (running_) return core::fail("{}: already started", Path);
    auto running = std::make_unique<Running>();
    std::lock_guard lock(startMutex);

    // Standard input reads nothing; an output that is not captured goes where ours goes.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    core::WinHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    &inherit, OPEN_EXISTING, 0, nullptr));
    Pipe outPipe;
    Pipe errPipe;
    if (Stdout != nullptr) {
        auto pipe = makePipe();
        if (!pipe) return std::unexpected(pipe.error());
        outPipe = std::move(*pipe);
    }
    if (Stderr != nullptr) {
        auto pipe = makePipe();
        if (!pipe) return std::unexpected(pipe.error());
        errPipe = std::move(*pipe);
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nul.get();
    startup.hStdOutput = Stdout != nullptr ? outPipe.write.get() : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = Stderr != nullptr ? errPipe.write.get() : GetStdHandle(STD_ERROR_HANDLE);

    std::wstring application = core::Widen(Path);
    std::wstring line = core::Widen(WindowsCommandLine(Path, Args));
    std::wstring dir = core::Widen(Dir);
    PROCESS_INFORMATION info{};
    // Started suspended so that it joins the job before it can start processes of its own. A
    // start that fails with ERROR_INTERNAL_ERROR started nothing and is tried twice more: Wine's
    // process creation has been seen to fail so now and then in the Windows test stage.
    constexpr int ATTEMPTS = 3;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                           CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, nullptr,
                           Dir.empty() ? nullptr : dir.c_str(), &startup, &info)) {
            break;
        }
        if (GetLastError() != ERROR_INTERNAL_ERROR || attempt == ATTEMPTS) {
            return std::unexpected(lastError(fmt::format("fork/exec {}", Path)));
        }
        Sleep(50);
    }
    running->process = core::WinHandle(info.hProcess);
    core::WinHandle thread(info.hThread);
    {
        Children& c = children();
        std::lock_guard lock(c.mutex);
        if (c.job != nullptr) AssignProcessToJobObject(c.job, info.hProcess);
        c.processes.insert(info.hProcess);
    }
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        auto err = lastError(fmt::format("fork/exec {}", Path));
        forget(info.hProcess);
        TerminateProcess(info.hProcess, 1);
        return std::unexpected(err);
    }

    // The child holds its own copies of the write ends; closing ours lets the readers see the end.
    outPipe.write.reset();
    errPipe.write.reset();
    if (Stdout != nullptr)
        running->outReader = std::jthread(drain, std::move(outPipe.read), &running->out);
    if (Stderr != nullptr)
        running->errReader = std::jthread(drain, std::move(errPipe.read), &running->err);
    running_ = std::move(running);
    return {};
}

// Waits for the child; with a cap, looks at its output file every 10 ms meanwhile and ends the
// child once the file is larger than the cap.
static DWORD waitWatched(HANDLE process, const std::optional<Command::OutputCap>& cap,
                         bool& exceeded) {
    exceeded = false;
    if (!cap) return WaitForSingleObject(process, INFINITE);
    const std::wstring file = core::Widen(cap->file);
    for (;;) {
        const DWORD waited = WaitForSingleObject(process, 10);
        if (waited != WAIT_TIMEOUT) return waited;
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) continue;
        const std::uint64_t size =
            (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        if (size > cap->bytes && !exceeded) {
            exceeded = true;
            TerminateProcess(process, 1);
        }
    }
}

Status Command::Wait() {
    if (!running_) return core::fail("{}: not started", Path);
    auto running = std::move(running_);
    const DWORD waited = waitWatched(running->process.get(), Cap, CapExceeded);
    if (running->outReader.joinable()) running->outReader.join();
    if (running->errReader.joinable()) running->errReader.join();
    if (Stdout != nullptr) Stdout->append(running->out);
    if (Stderr != nullptr) Stderr->append(running->err);
    forget(running->process.get());
    if (waited != WAIT_OBJECT_0) return std::unexpected(lastError(fmt::format("wait {}", Path)));
    DWORD code = 0;
    if (!GetExitCodeProcess(running->process.get(), &code)) {
        return std::unexpected(lastError(fmt::format("wait {}", Path)));
    }
    if (code == 0) return {};
    const int value = static_cast<int>(code);
    return std::unexpected(exitError(value, fmt::format("exit status {}", value)));
}

}  // namespace executor
