#pragma once
// The stand-in program (stand_in_program.cpp) placed as an installer or an xdelta3 wrapper: the
// program under a name of the platform's form and its steps file beside it.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "tests/repo_builder/repo_builder.hpp"

namespace repo_builder {

// `stem` as a program's file name on this platform ("install.exe" on Windows, "install" else).
std::string programName(const std::string& stem);

// One step line: the fields separated by tabs.
std::string step(std::initializer_list<std::string> fields);

// The stand-in's files for a repository folder: the program as programName(stem) (with the x
// flag) and "<stem>.steps" holding `steps`.
std::vector<FileSpec> standInFiles(const std::string& stem, const std::string& steps);

// Places the stand-in in `folder` as programName(stem) with `steps`; returns the program's path.
std::filesystem::path placeStandIn(const std::filesystem::path& folder, const std::string& stem,
                                   const std::string& steps);

}  // namespace repo_builder
