/*
 * Answers the version query through a connector built from the options' application name and
 * target directory; null options give an error.
 */
#include "zarn/commands/installed_version.hpp"

#include "zarn/repository/connector.hpp"

namespace commands {

core::Result<std::string> InstalledVersion(options::InstalledVersionOptions* opts) {
    if (opts == nullptr) return core::fail("installed version: no options given");
    auto connector = zarn_repository::NewPlainRepository(opts->AppName, opts->TargetDirectory);
    return connector.ReadVersion();
}

}  // namespace commands
