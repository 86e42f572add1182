// Writes the documents the bench server's agent serves:
//   make_documents <output dir> <log dir as the server sees it>
// gives processes-small.json (3 processes), processes-big.json (20,000,
// about 10 MB), processes-hash.json (3 processes, one with a 100 MB "Hash")
// and big.json (a 64 MiB log document).
#include <cstdio>
#include <string>

#include "documents.hpp"
#include "sys/os.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <output dir> <log dir>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1], logDir = argv[2];
    const struct {
        const char* name;
        std::string text;
    } files[] = {
        {"processes-small.json", benchdocs::processList(3, logDir)},
        {"processes-big.json", benchdocs::processList(20000, logDir)},
        {"processes-hash.json", benchdocs::processListWithHugeHash(100'000'000, logDir)},
        {"big.json", benchdocs::logDocument(64u << 20)},
    };
    for (const auto& f : files) {
        const std::string path = dir + "/" + f.name;
        if (auto written = os::writeFileAtomic(path, f.text); !written) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), written.error().c_str());
            return 1;
        }
        std::printf("%s: %zu bytes\n", path.c_str(), f.text.size());
    }
    return 0;
}
