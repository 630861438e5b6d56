/*
 * Keeps a library's log lines out of standard error. Install puts a pipe in place of the process's
 * standard error and starts a thread that splits what arrives into lines, drops those with the
 * library's prefix and writes the rest to the original destination. The destructor restores that
 * destination and waits for the thread to finish. On Windows Install returns null and nothing is
 * filtered.
 */
#include "publisher/library_lines.hpp"

#include <cctype>
#include <cstdio>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#endif

namespace publisher {

bool IsLibraryLine(std::string_view line) {
    // "[" function "() " file ":" line "] "
    if (!line.starts_with('[')) return false;
    const auto call = line.find("() ");
    // At least one character must stand between the bracket and "() ". In "[init() a.cpp:12] text"
    // `call` is 5, the name is "init" and the place is "a.cpp:12".
    if (call == std::string_view::npos || call < 2) return false;
    for (char c : line.substr(1, call - 1)) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != ':') return false;
    }
    const auto close = line.find("] ", call + 3);
    if (close == std::string_view::npos) return false;
    const std::string_view place = line.substr(call + 3, close - call - 3);
    // The last colon separates the line number, so a file name may itself contain colons.
    const auto colon = place.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == place.size()) return false;
    for (char c : place.substr(colon + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    }
    return place.substr(0, colon).find(' ') == std::string_view::npos;
}

#ifdef _WIN32

struct LibraryLineFilter::State {};

std::unique_ptr<LibraryLineFilter> LibraryLineFilter::Install() {
    return nullptr;
}

#else

struct LibraryLineFilter::State {
    int original = -1;  // where standard error went before
    int pipeRead = -1;
    std::atomic<bool> stopping{false};
    std::thread reader;

    // A write may take only part of the text, hence the loop; on an error the rest is dropped.
    void pass(std::string_view text) const {
        while (!text.empty()) {
            const ssize_t written = ::write(original, text.data(), text.size());
            if (written <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(written));
        }
    }
    void run() {
        // Holds an unfinished line between reads, since a read can end anywhere in one.
        std::string pending;
        char buffer[4096];
        for (;;) {
            pollfd ready{pipeRead, POLLIN, 0};
            const int polled = ::poll(&ready, 1, 50);
            if (polled == 0) {
                // Quiet: at the end, whatever is left is passed on and the reader stops (a
                // program that keeps the pipe open, such as a background agent, cannot hold
                // the exit up).
                if (stopping) break;
                continue;
            }
            const ssize_t got = polled < 0 ? -1 : ::read(pipeRead, buffer, sizeof buffer);
            if (got <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(got));
            for (auto end = pending.find('\n'); end != std::string::npos;
                 end = pending.find('\n')) {
                // The view points into `pending` and includes the newline, so it must be used
                // before the erase.
                const std::string_view line(pending.data(), end + 1);
                if (!IsLibraryLine(line)) pass(line);
                pending.erase(0, end + 1);
            }
        }
        if (!IsLibraryLine(pending)) pass(pending);
    }
};

std::unique_ptr<LibraryLineFilter> LibraryLineFilter::Install() {
    auto state = std::make_unique<State>();
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
    // Starting at 3 keeps the copy off the standard descriptors, even if one of them is closed.
    state->original = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (state->original < 0 || ::dup2(ends[1], STDERR_FILENO) < 0) {
        if (state->original >= 0) ::close(state->original);
        ::close(ends[0]);
        ::close(ends[1]);
        return nullptr;
    }
    ::close(ends[1]);
    state->pipeRead = ends[0];
    // The state lives on the heap, so this address stays valid when its owner moves into the
    // filter.
    State* running = state.get();
    state->reader = std::thread([running] { running->run(); });
    return std::unique_ptr<LibraryLineFilter>(new LibraryLineFilter(std::move(state)));
}

#endif

LibraryLineFilter::LibraryLineFilter(std::unique_ptr<State> state) : state_(std::move(state)) {}

LibraryLineFilter::~LibraryLineFilter() {
#ifndef _WIN32
    // Buffered text must enter the pipe before the descriptor is switched back, or it would bypass
    // the filter.
    std::fflush(stderr);
    // Standard error goes back to its own destination; this closes our end of the pipe.
    (void)::dup2(state_->original, STDERR_FILENO);
    state_->stopping = true;
    // The reader uses both descriptors, so they are closed only after it has ended.
    state_->reader.join();
    ::close(state_->pipeRead);
    ::close(state_->original);
#endif
}

}  // namespace publisher
