// Writing what was read: parse, write, parse gives the same value, and
// writing it again gives the same text.
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the indent unit: a tab (hosts file, configuration)
    // or else four spaces (the project entry shown by deploy).
    const std::string_view indent = data[0] == '\t' ? "\t" : "    ";
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto first = json::parse(text);
    if (!first) return 0;

    const std::string written = json::write(*first, indent);
    auto second = json::parse(written);
    if (!second) fuzz::fail("the writer produced text the reader rejects: " + second.error());
    fuzz::check(fuzz::sameValue(*first, *second), "value changed through write and read");
    fuzz::check(json::write(*second, indent) == written, "writing the value read back gives another text");

    // The text rules: no line feed at the end, nothing escaped that need not
    // be, nothing left raw that must be escaped.
    fuzz::check(!written.empty() && written.back() != '\n', "text ends with a line feed");
    for (size_t i = 0; i < written.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(written[i]);
        fuzz::check(c >= 0x20 || c == '\n' || c == '\t', "raw control character in written text");
        fuzz::check(c != '<' && c != '>' && c != '&', "HTML character left unescaped");
        fuzz::check(written.compare(i, 3, "\xE2\x80\xA8") != 0 && written.compare(i, 3, "\xE2\x80\xA9") != 0,
                    "line separator left unescaped");
    }
    return 0;
}
