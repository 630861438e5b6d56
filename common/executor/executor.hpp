#pragma once
// Runs external programs (xdelta3, dependency installers) as child processes. A child is started
// without a shell, with each argument passed to it as it is.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/core/error.hpp"

namespace executor {

using core::Result;
using core::Status;

class Executor {
public:
    virtual ~Executor() = default;
    // Starts the program and waits until it ends.
    virtual Status Run() = 0;
    // Starts the program without waiting.
    virtual Status Start() = 0;
    // Waits for a started program to end.
    virtual Status Wait() = 0;
};
using ExecutorPtr = std::unique_ptr<Executor>;

// Makes an executor for an argument list.
using ExecutorFactory = std::function<Result<ExecutorPtr>(const std::vector<std::string>& args)>;

// A real child process. Output goes into the given buffers (null: the child shares the output of
// this process). An error of Run or Wait for a child that ended with a non-zero exit code reads
// "exit status <code>" and carries the code (see ExitCode).
class Command final : public Executor {
public:
    Command(std::string path, std::vector<std::string> args);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;
    // Waits for a child that was started and not yet awaited.
    ~Command() override;

    Status Run() override;
    Status Start() override;
    Status Wait() override;

    std::string Path;
    std::vector<std::string> Args;  // without the program name, which is Path
    std::string Dir;                // empty: the current working directory
    std::string* Stdout = nullptr;
    std::string* Stderr = nullptr;

    // The most bytes the child may write into a file, and the file it writes. On POSIX systems
    // every file the child writes is held to the cap by the system (RLIMIT_FSIZE, set in the child
    // before it runs the program): a write past it fails and ends the child. Windows has no such
    // limit, so there the named file is looked at while the child runs (every 10 ms) and the
    // child is ended as soon as the file is larger; the file may then overshoot by what the child
    // wrote in between.
    struct OutputCap {
        std::uint64_t bytes = 0;
        std::string file;
    };
    std::optional<OutputCap> Cap;
    // Set by Run or Wait when the child was ended for writing past Cap.
    bool CapExceeded = false;

    struct Running;

private:
    std::unique_ptr<Running> running_;
};

// A record that runs nothing: Run, Start and Wait succeed at once.
struct ExecutorImpl final : public Executor {
    std::string Name;
    std::vector<std::string> Args;
    std::string Dir;
    std::string Stdout;
    std::string Stderr;

    Status Run() override { return {}; }
    Status Start() override { return {}; }
    Status Wait() override { return {}; }
};

// Kills every child process that a Command started and that has not been awaited yet. For a
// process that must end at once, so that no child outlives it.
void KillChildren();

// Runs an executor to its end with its standard output and standard error captured, in the
// current working directory, then writes the captured output and then the captured error output
// to this process's standard output, nothing added. Returns the executor's own error.
Status Run(Executor& executor);

// The exit code an error carries: the child's code for a non-zero exit, -1 for a child killed by
// a signal, nothing for any other error.
std::optional<int> ExitCode(const core::Error& err);

// The error a child's exit with `code` gives ("exit status <code>", carrying the code); for
// stand-ins of programs that report an exit the way a real child does.
core::Error ExitError(int code);

}  // namespace executor
