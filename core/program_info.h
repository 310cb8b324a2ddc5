#pragma once
// What every program says about itself: --help and --version, answered on
// standard output with exit status 0 before the program does anything else
// (no application object, no settings read, no server started or contacted).
#include <optional>

namespace loom {

// The version of this build: the project's version and, in a git checkout,
// `git describe` of the commit it was configured from ("0.1+b48e678", with
// "-dirty" for uncommitted changes); the bare project version elsewhere.
const char* programVersion();
// The CMake build type ("RelWithDebInfo", "Debug", ...).
const char* programBuildType();

// The exit status when the arguments ask for help or the version, after
// printing the answer; nothing otherwise. With `leadingOnly` only options
// before the first other word count (loomsim-send: a request's words may be
// anything); else any argument does.
std::optional<int> answerInfoRequest(int argc, char** argv, const char* name, const char* usage, bool leadingOnly);

}  // namespace loom
