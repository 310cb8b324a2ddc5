// loomsim-send.exe [--company NAME] WORD...
//
// The Windows sender: joins the words with single spaces, adds the
// terminating zero byte and sends the text as one copy-data message to the
// window titled "Sim" (or "Sim_NAME"), as the server's requesters do. The
// call returns once the server has processed the request; Windows carries
// no status line back, so nothing is printed on success.
// Exit status: 0 when the server took the request, 1 when it refused it
// (a text over 1 MiB) or went away meanwhile, 2 when no window has the
// title or for a usage error.
#include "winchannel/copydata_sender.h"
#include "winchannel/copydata_text.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: loomsim-send [--company NAME] WORD...\n");
    return 2;
}

}  // namespace

// Wide arguments, so that words and company names outside the ANSI code
// page arrive intact; they are sent as UTF-8.
int wmain(int argc, wchar_t** argv) {
    using namespace loom::winchannel;
    std::string company;
    std::vector<std::string> words;
    int i = 1;
    for (; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--company") == 0) {
            if (i + 1 >= argc) return usage();
            company = narrowUtf16(argv[++i]);
        } else if (std::wcscmp(argv[i], L"--") == 0) {
            ++i;
            break;
        } else if (std::wcscmp(argv[i], L"--help") == 0 || std::wcscmp(argv[i], L"-h") == 0) {
            usage();
            return 0;
        } else {
            break;
        }
    }
    for (; i < argc; ++i) words.push_back(narrowUtf16(argv[i]));
    if (words.empty()) return usage();

    std::string text;
    for (std::size_t w = 0; w < words.size(); ++w) {
        if (w) text += ' ';
        text += words[w];
    }
    text += '\0';

    const std::string title = channelTitle(company);
    void* window = findChannelWindow(title);
    if (!window) {
        std::fprintf(stderr, "loomsim-send: no window titled %s\n", title.c_str());
        return 2;
    }
    if (sendCopyData(window, text.data(), text.size()) == 0) {
        std::fprintf(stderr,
                     "loomsim-send: the server did not take the request (larger than %zu bytes, or it went away)\n",
                     kMaxTextBytes);
        return 1;
    }
    return 0;
}
