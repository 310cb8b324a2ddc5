// Replays every file under the folders named on the command line through the
// fuzz target, so CTest can run the corpus and the crash fixtures without a
// fuzzer. Sanitizer builds turn any fault into a failing test.
//
// Every folder named must exist and hold at least one input: a corpus that
// went missing (a moved folder, a bad path in the build) must fail the test,
// not pass it by replaying nothing.
#include <QGuiApplication>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The regular files under a folder, in name order so a failing run replays
// the same sequence again. Empty when the folder cannot be listed.
std::vector<fs::path> inputsUnder(const fs::path& folder, std::string& error) {
    std::vector<fs::path> files;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) {
        error = "no such folder";
        return files;
    }
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    if (ec) {
        error = "cannot list it: " + ec.message();
        files.clear();
    } else if (files.empty()) {
        error = "it holds no inputs";
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool readAll(const fs::path& file, std::vector<std::uint8_t>& bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QGuiApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER...\n", argv[0]);
        return 2;
    }
    std::size_t count = 0;
    for (int i = 1; i < argc; ++i) {
        std::string error;
        const std::vector<fs::path> files = inputsUnder(argv[i], error);
        if (!error.empty()) {
            std::fprintf(stderr, "replay: %s: %s\n", argv[i], error.c_str());
            return 1;
        }
        for (const fs::path& file : files) {
            std::vector<std::uint8_t> bytes;
            if (!readAll(file, bytes)) {
                std::fprintf(stderr, "replay: %s: cannot be read\n", file.c_str());
                return 1;
            }
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
