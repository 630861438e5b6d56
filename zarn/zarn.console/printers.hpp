#pragma once
// The console's progress printers: two tasks that turn an operation's progress records into log
// lines of the module "main" while the operation runs. They end when the operation closes its
// queues, and whoever started them waits for that, so no line is lost and no thread outlives the
// verb.

#include <string>
#include <string_view>
#include <thread>

#include "common/progress/progress.hpp"

namespace console {

// The patch verb words its lines differently from the query verbs (versions, repository-tree,
// patch-size).
// Check: verify's progress, shown on the live line only, with no closing line.
enum class PrinterStyle { Patch, Query, Check };

// "<file>: <done> / <size> bytes (<percent>%)" for the patch verb, without "bytes" otherwise.
std::string fileProgressLine(const progress::FileProgress& record, PrinterStyle style);
// "<stage> (<current>/<count>): <done> out of <total> files done".
std::string stageProgressLine(const progress::PatchProgress& record);
// The INFO line that follows a record whose stage and file counters are both complete; empty
// for a style that has none.
std::string_view doneLine(PrinterStyle style);

// Log every record of the queue until it is closed and drained.
void printFileProgress(const progress::FileQueue& queue, PrinterStyle style);
void printStageProgress(const progress::PatchQueue& queue, PrinterStyle style);

// Both printers on threads of their own. Destroying the object waits for them: close both queues
// first.
class Printers {
public:
    Printers(const progress::PatchQueue& patchQueue, const progress::FileQueue& fileQueue,
             PrinterStyle style);

private:
    std::jthread files_;
    std::jthread stages_;
};

}  // namespace console
