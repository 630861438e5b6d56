#pragma once
// What a console program needs to know of the terminal its standard output goes to.

namespace terminal {

// True when standard output is a terminal (not a file or a pipe).
bool StdoutIsTerminal();

// The terminal's width in columns; 80 when it cannot be told.
int TerminalColumns();

}  // namespace terminal
