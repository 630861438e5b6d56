#pragma once
// Keeps librnp's own diagnostics ("[signature_validate() src/lib/crypto/signatures.cpp:227]
// wrong lbits") off standard error, where a CI log expects only the verb's lines: the library
// prints them to stderr from deep inside and offers no switch for it. Standard error is routed
// through a pipe whose reader passes on every other line unchanged (the verb's own, and those of
// the programs it runs). POSIX systems only; elsewhere standard error is left as it is.

#include <memory>
#include <string_view>

namespace publisher {

// Whether a line is one of librnp's diagnostics: "[function() file:line] ...".
bool IsLibraryLine(std::string_view line);

class LibraryLineFilter {
public:
    // Starts filtering standard error; nothing when that cannot be set up (standard error then
    // stays as it is).
    static std::unique_ptr<LibraryLineFilter> Install();
    // Passes on what is still in the pipe and gives standard error its own destination back.
    ~LibraryLineFilter();

    LibraryLineFilter(const LibraryLineFilter&) = delete;
    LibraryLineFilter& operator=(const LibraryLineFilter&) = delete;

    struct State;

private:
    explicit LibraryLineFilter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace publisher
