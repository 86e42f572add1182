// A command's output under sudo, as the SSH runner hands it over: the input
// is a password, then the output before the password goes and after it, NUL
// between them, the first byte choosing the size of the pieces it arrives in.
// Whatever the pieces and whether long strings are taken on the way, the
// output is the same; the output is kept byte for byte but for at most one
// echo of the password, masked; what the caller reads is the end of it.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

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
    out.finish();
    a.all = out.all();
    a.rest = out.takeAfterFirstLine().received();
    return a;
}

// The masking rules applied to the whole output once it has ended, written
// as plainly as possible: what the filter does on the bytes as they arrive
// must come to the same. The echo stands after a prompt or alone in the
// first line and the one after it, or alone on a later line while only
// sudo's lines came before; never in the agent's text.
bool standsAt(std::string_view text, size_t at, bool anyPrompt) {
    if (at == 0 || text[at - 1] == '\n') return true;
    size_t i = at;
    while (i > 0 && text[i - 1] == ' ') --i;
    if (i == 0) return false;
    const char c = text[i - 1];
    return anyPrompt ? c == ':' || c == '>' || c == '?' : c == ':';
}

size_t firstEcho(std::string_view text, std::string_view password, bool nearPrompt) {
    for (size_t at = text.find(password); at != std::string_view::npos; at = text.find(password, at + 1)) {
        const std::string_view after = text.substr(at + password.size());
        const bool ends = nearPrompt ? after.empty() || after[0] == '\n' || after[0] == '\r' || after[0] == '\x1b'
                                     : after.starts_with('\n') || after.starts_with("\r\n");
        const bool stands = nearPrompt ? standsAt(text, at, true) : at == 0 || text[at - 1] == '\n';
        if (ends && stands) return at;
    }
    return std::string_view::npos;
}

// Whether a line (up to its line feed, or the end) opens a JSON document.
bool opensDocument(std::string_view line, bool complete) {
    std::string chars;
    for (char c : line)
        if (c != ' ' && c != '\t' && c != '\r' && chars.size() < 2) chars += c;
    if (chars.empty() || (chars.size() == 1 && !complete)) return false;
    if (chars.size() == 1) return chars[0] == '[' || chars[0] == '{';
    const char second = chars[1];
    if (chars[0] == '[') return std::string_view("{[\"]-0123456789").find(second) != std::string_view::npos;
    if (chars[0] == '{') return second == '"' || second == '}';
    return false;
}

// Where the agent begins in the rest: the first line that opens a document
// or that sudo does not print (blank, the echo, one line of complaint).
size_t agentFrom(std::string_view rest, std::string_view password) {
    size_t complaints = 0;
    for (size_t at = 0; at < rest.size();) {
        const size_t lf = rest.find('\n', at);
        const std::string_view line = rest.substr(at, lf == std::string_view::npos ? rest.npos : lf - at);
        if (opensDocument(line, lf != std::string_view::npos)) return at;
        if (lf == std::string_view::npos) return std::string_view::npos;
        const std::string_view after = line.size() >= password.size() ? line.substr(password.size()) : "";
        const bool echo = !password.empty() && line.starts_with(password) &&
                          (after.empty() || after[0] == '\r' || after[0] == '\x1b');
        const std::string_view text = line.ends_with('\r') ? line.substr(0, line.size() - 1) : line;
        const bool complaint = line.starts_with("sudo: ") ||
                               std::ranges::find(kSudoComplaints, text) != std::end(kSudoComplaints);
        const bool blank = line.find_first_not_of(" \t\r") == std::string_view::npos;
        if (!blank && !echo && (!complaint || ++complaints > 1)) return at;
        at = lf + 1;
    }
    return std::string_view::npos;
}

std::pair<std::string, std::string> maskedWhole(const std::string& password, const std::string& output) {
    auto lineText = [](std::string_view line) {
        if (line.ends_with('\n')) line.remove_suffix(1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };
    // The first line, with an echo alone before it counted in.
    size_t end = output.find('\n');
    size_t promptStart = 0;
    if (end != std::string::npos && !password.empty() && lineText(output.substr(0, end + 1)) == password) {
        promptStart = end + 1;
        end = output.find('\n', end + 1);
    }
    std::string first = end == std::string::npos ? output : output.substr(0, end + 1);
    std::string rest = end == std::string::npos ? std::string() : output.substr(end + 1);
    if (password.empty()) return {first, rest};
    if (size_t at = firstEcho(first, password, true); at != std::string::npos) {
        first.replace(at, password.size(), kEchoMask);
    } else if (end != std::string::npos) {
        const bool firstOpens = opensDocument(lineText(std::string_view(first).substr(promptStart)), true);
        const size_t agent = firstOpens ? 0 : agentFrom(rest, password);
        const std::string_view firstRestLine = std::string_view(rest).substr(0, rest.find('\n'));
        size_t at = std::string::npos;
        if (!firstOpens && !(agent == 0 && opensDocument(firstRestLine, rest.find('\n') != std::string::npos)))
            at = firstEcho(firstRestLine, password, true);
        if (at == std::string::npos) {
            at = firstEcho(rest, password, false);
            if (at != std::string::npos && agent != std::string::npos && at >= agent) at = std::string::npos;
        }
        if (at != std::string::npos) rest.replace(at, password.size(), kEchoMask);
    }
    return {first, rest};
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
    const auto [first, rest] = maskedWhole(password, output);
    fuzz::check(whole.all == first + rest && whole.rest == rest,
                "masking while the output arrives differs from masking the whole output");
    if (whole.all != output) {
        fuzz::check(!password.empty(), "the output changed without a password to mask");
        bool oneEcho = false;
        for (size_t at = output.find(password); !oneEcho && at != std::string::npos; at = output.find(password, at + 1))
            oneEcho = whole.all == output.substr(0, at) + std::string(kEchoMask) + output.substr(at + password.size());
        fuzz::check(oneEcho, "the output changed other than by masking one echo of the password");
    }
    return 0;
}
