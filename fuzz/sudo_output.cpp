// A command's output under sudo, as the SSH runner hands it over: the input
// is a password, then the output before the password goes and after it, NUL
// between them, the first byte choosing the size of the pieces it arrives in.
// Whatever the pieces and whether long strings are taken on the way, the
// output is the same; the output is kept byte for byte but for at most one
// echo of the password, masked; what the caller reads is the end of it.
#include <algorithm>
#include <string>

#include "fuzz_support.hpp"
#include "remote/sudo.hpp"

namespace {

struct Answers {
    bool repeated = false;
    std::string all, rest;
    bool operator==(const Answers&) const = default;
};

Answers feed(const std::string& password, const std::string& before, const std::string& after, size_t piece,
             size_t liftFrom) {
    SudoOutput out(password, liftFrom);
    Answers a;
    auto send = [&](const std::string& text) {
        for (size_t at = 0; at < text.size(); at += piece) {
            out.append(std::string_view(text).substr(at, piece));
            a.repeated = a.repeated || out.promptRepeated();
        }
    };
    send(before);
    out.passwordSent();
    a.repeated = a.repeated || out.promptRepeated();
    send(after);
    out.maskEcho();
    a.all = out.all();
    a.rest = out.takeAfterFirstLine().received();
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0] % 64;
    std::vector<std::string> fields = fuzz::splitAtNul(data + 1, size - 1, 3);
    fields.resize(3);
    const std::string& password = fields[0];
    if (password.find('\n') != std::string::npos) return 0;  // one line, as the registry keeps it
    const std::string& before = fields[1];
    const std::string& after = fields[2];
    const std::string output = before + after;

    const Answers whole = feed(password, before, after, std::max<size_t>(output.size(), 1), json::IncomingText::kNoLifting);
    const Answers pieces = feed(password, before, after, piece, json::IncomingText::kNoLifting);
    fuzz::check(pieces.all == whole.all && pieces.rest == whole.rest, "the pieces the output came in changed it");
    // sudo asking again is the output ending with its prompt, at any moment:
    // an end that pieces show may be gone once more has come, never the other way.
    fuzz::check(!whole.repeated || pieces.repeated, "a repeated prompt at the end was missed in pieces");
    fuzz::check(feed(password, before, after, piece, 16) == pieces, "taking long strings changed the answers");

    fuzz::check(whole.all.ends_with(whole.rest), "what the caller reads is not the end of the output");
    if (whole.all != output) {
        fuzz::check(!password.empty(), "the output changed without a password to mask");
        bool oneEcho = false;
        for (size_t at = output.find(password); !oneEcho && at != std::string::npos; at = output.find(password, at + 1))
            oneEcho = whole.all == output.substr(0, at) + std::string(kEchoMask) + output.substr(at + password.size());
        fuzz::check(oneEcho, "the output changed other than by masking one echo of the password");
    }
    return 0;
}
