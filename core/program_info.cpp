#include "core/program_info.h"

#include <cstdio>
#include <cstring>

namespace loom {

namespace {
bool is(const char* arg, const char* a, const char* b = nullptr) {
    return std::strcmp(arg, a) == 0 || (b && std::strcmp(arg, b) == 0);
}
}  // namespace

std::optional<int> answerInfoRequest(int argc, char** argv, const char* name, const char* usage, bool leadingOnly) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (is(arg, "--help", "-h")) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (is(arg, "--version", "-V")) {
            std::printf("%s %s (%s)\n", name, programVersion(), programBuildType());
            return 0;
        }
        if (is(arg, "--")) break;
        if (leadingOnly && arg[0] != '-') break;
    }
    return std::nullopt;
}

}  // namespace loom
