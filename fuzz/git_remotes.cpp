// The `git remote -v` listing that deploy offers as choices: any text gives
// choices taken only from fetch lines, with names and URLs cut cleanly.
#include "agent/deploy.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<GitRemote> options = remoteOptions(text);

    size_t fetchLines = 0;
    for (size_t start = 0; start <= text.size();) {
        size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        fetchLines += line.find("fetch") != std::string_view::npos && line.find('\t') != std::string_view::npos;
        start = end + 1;
    }
    fuzz::check(options.size() == fetchLines, "one choice per fetch line with a tab");
    for (const GitRemote& o : options) {
        fuzz::check(o.name.find_first_of("\t\n") == std::string::npos, "remote name holds a tab or line feed");
        fuzz::check(o.url.find_first_of("\t\n ") == std::string::npos, "URL holds white space");
        fuzz::check(text.find(o.name + "\t" + o.url) != std::string_view::npos, "choice is not name, tab, URL");
    }
    return 0;
}
