#include "zarn/commands/uninstall.hpp"

namespace commands {

core::Status ExecuteUninstall(options::UninstallOptions* options) {
    (void)options;
    return core::fail("the uninstall operation is not finished yet");
}

}  // namespace commands
