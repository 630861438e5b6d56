#pragma once
// The CSV rules of manifest rows. A record is one line (no record continues on the next one),
// fields are separated by ",", a field may be enclosed in double quotes with a double quote
// inside written twice, and a double quote in a field that is not enclosed is an error.

#include <string>
#include <string_view>
#include <vector>

#include "common/core/error.hpp"

namespace manifest {

// Splits one line into its fields, without copying them: a field is a view into the line, or,
// when it holds doubled quotes, into `unquoted`, where its quotes are written once. The views
// stay valid while the line and `unquoted` are left alone. Both vectors are reused between calls
// to avoid allocations; on success `fields` holds exactly the record's fields. An error names
// the 1-based byte column at which the line stopped making sense.
core::Status splitRecord(std::string_view line, std::vector<std::string_view>& fields,
                         std::string& unquoted);

// True when the writer has to enclose `field` in double quotes: it holds ",", a double quote, CR
// or LF, starts with white space, or is exactly the two characters backslash and full stop.
// An empty field is never quoted.
bool fieldNeedsQuotes(std::string_view field);

// Appends one record with its LF terminator to `out`.
void appendRecord(std::string& out, const std::vector<std::string_view>& fields);

}  // namespace manifest
