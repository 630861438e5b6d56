#pragma once
// Shell helpers for the tests that drive programs through a terminal multiplexer (POSIX only).

#include <string>
#include <vector>

namespace testing_support {

#ifndef _WIN32
// Runs `command` with /bin/sh and gives its exit status as std::system does.
int sh(const std::string& command);

// What `command` prints on its standard output.
std::string output(const std::string& command);
#endif

// The lines of a text, trailing blanks removed (tmux keeps them when it joins wrapped lines).
std::vector<std::string> linesOf(const std::string& text);

}  // namespace testing_support
