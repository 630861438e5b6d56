#include "common/executor/executor.hpp"

#include <cstdio>
#include <mutex>
#include <string_view>

namespace executor {

namespace {

class ExitCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "exit status"; }
    std::string message(int code) const override { return fmt::format("exit status {}", code); }
};

const std::error_category& exitCategory() {
    static const ExitCategory category;
    return category;
}

// The output of one child is written whole under this lock, so that the output of children that
// end at the same time never interleaves.
std::mutex outputMutex;

void writeOut(std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

// Used by the process start to build the error of a child's exit.
core::Error exitError(int code, std::string message) {
    return core::Error(std::move(message), std::error_code(code, exitCategory()));
}

std::optional<int> ExitCode(const core::Error& err) {
    for (const core::Error* e = &err; e != nullptr; e = e->cause()) {
        const auto code = e->code();
        if (code && code.category() == exitCategory()) return code.value();
    }
    return std::nullopt;
}

core::Error ExitError(int code) {
    return exitError(code, fmt::format("exit status {}", code));
}

Status Run(Executor& executor) {
    std::string out;
    std::string err;
    if (auto* command = dynamic_cast<Command*>(&executor)) {
        command->Stdout = &out;
        command->Stderr = &err;
        command->Dir.clear();
    } else if (auto* impl = dynamic_cast<ExecutorImpl*>(&executor)) {
        impl->Stdout.clear();
        impl->Stderr.clear();
        impl->Dir.clear();
    }
    auto result = executor.Run();
    if (auto* impl = dynamic_cast<ExecutorImpl*>(&executor)) {
        out = impl->Stdout;
        err = impl->Stderr;
    }
    {
        std::lock_guard lock(outputMutex);
        writeOut(out);
        writeOut(err);
        std::fflush(stdout);
    }
    if (auto* command = dynamic_cast<Command*>(&executor)) {
        command->Stdout = nullptr;
        command->Stderr = nullptr;
    }
    return result;
}

}  // namespace executor
