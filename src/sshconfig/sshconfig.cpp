/*
 * Works out the settings that OpenSSH client configuration files give for one host, and parses
 * ProxyJump values. resolve() feeds the files in order to a single Reader, which splits each line
 * into words, follows Host, Match and Include, and keeps the settings of the blocks that apply.
 * For single-valued settings the first value found stays, so the order of files and lines decides.
 * Values whose %-tokens depend on the final host, port and user are held back until
 * Reader::take(), which must therefore run after the last file. Errors travel back as text, those
 * from a file with its path and line.
 */
#include "sshconfig/sshconfig.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "text/glob.hpp"

namespace sshconfig {

namespace {

// Includes within includes end here, as ssh's do.
constexpr int kMostIncludeDepth = 16;

// Lowercases ASCII letters only and whatever the locale, so bytes of UTF-8 text pass through
// unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return out;
}

// Counting '\r' as a space lets files with CRLF line ends read the same, since file() cuts lines
// at '\n' alone.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// A line's keyword and its arguments: `Key value`, `Key=value` and `Key =
// value` alike; double quotes keep spaces in an argument; an unquoted word
// starting with '#' ends the line. Nothing on an empty or comment line.
std::expected<std::vector<std::string>, std::string> words(std::string_view line) {
    std::vector<std::string> out;
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < line.size() && isSpace(line[i])) ++i;
    };
    skipSpace();
    if (i == line.size() || line[i] == '#') return out;
    const size_t keyStart = i;
    while (i < line.size() && !isSpace(line[i]) && line[i] != '=') ++i;
    out.emplace_back(line.substr(keyStart, i - keyStart));
    skipSpace();
    // Only one '=' is taken as the separator; later ones belong to the argument, so
    // `IdentityFile=a=b` gives "identityfile" the value "a=b".
    if (i < line.size() && line[i] == '=') {
        ++i;
        skipSpace();
    }
    while (i < line.size()) {
        // This is tested only where an argument starts, so `a#b` stays one word while `a #b` ends
        // after "a".
        if (line[i] == '#') break;
        std::string word;
        // A quote counts only at the start of an argument and has no escapes. Whatever follows the
        // closing quote directly begins a new argument: `"a b"c` gives "a b" and "c".
        if (line[i] == '"') {
            const size_t close = line.find('"', i + 1);
            if (close == std::string_view::npos) return std::unexpected("unterminated quote");
            word = line.substr(i + 1, close - i - 1);
            i = close + 1;
        } else {
            while (i < line.size() && !isSpace(line[i])) word += line[i++];
        }
        out.push_back(std::move(word));
        skipSpace();
    }
    return out;
}

// One pattern of a list against a name, as ssh matches host names: `*` and
// `?` only, without regard to ASCII case.
bool patternMatches(std::string_view pattern, const std::string& name) {
    // Only the pattern is lowercased here, so the caller must pass a name that is already
    // lowercase, as original_ and currentHost() are.
    return glob::matches(lower(pattern), name, false);
}

// A list of patterns (each may start with '!'): no negated one may match,
// and some plain one must.
bool listMatches(const std::vector<std::string_view>& patterns, const std::string& name) {
    // A negated pattern can only rule a name out: the list "!a" alone does not match "b", while "*
    // !a" does. The order within the list makes no difference, because a negated hit returns false
    // even after a plain one.
    bool any = false;
    for (std::string_view pattern : patterns) {
        if (pattern.starts_with('!')) {
            if (patternMatches(pattern.substr(1), name)) return false;
        } else if (patternMatches(pattern, name)) {
            any = true;
        }
    }
    return any;
}

// Splits at every comma and keeps empty items: "a,,b" gives three, and an empty value gives one
// empty item, which parseJumps() then refuses as a host. The views point into `value`, which must
// outlive them.
std::vector<std::string_view> commaList(std::string_view value) {
    std::vector<std::string_view> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        out.push_back(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

// Reads a decimal number that must fill the whole text and lie within `least` and `most`. Empty
// text, a leading '+' or space, and trailing characters give nothing, and so does a value too
// large for T, such as 70000 for a uint16_t, which from_chars reports instead of wrapping.
template <typename T>
std::optional<T> number(std::string_view text, T least, T most) {
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < least || value > most) return std::nullopt;
    return value;
}

// A value whose %-tokens wait until the files are read, and where it was
// written, for the line that refuses it.
struct Pending {
    std::string value;
    std::string where;
};

// ssh lowercases a host name before it uses it, though not an address.
std::string hostForm(const std::string& host) { return host.find(':') == std::string::npos ? lower(host) : host; }

// Gathers the settings for one host over any number of file() calls, then hands them out through
// take(). It keeps a reference to `io`, which must outlive it.
class Reader {
public:
    Reader(const std::string& host, const Files& io) : given_(host), original_(lower(host)), io_(io) {}

    // Reads one file and, by recursion, what it includes. A file for which read() gives an empty
    // optional is skipped without error, whereas a failed read ends the whole run. `includeDir` is
    // the base for relative Include paths and is passed down unchanged, so nested includes do not
    // resolve against the file that names them.
    std::expected<void, std::string> file(const std::string& path, const std::string& includeDir, int depth) {
        auto text = io_.read(path);
        if (!text) return std::unexpected(path + ": " + text.error());
        if (!*text) return {};
        // Being local, this keeps a Host or Match inside an included file from changing which
        // lines of the including file apply. Starting as true is right for included files too,
        // since an Include is followed only where its own block is active.
        bool active = true;  // lines before the first Host or Match apply to every host
        size_t lineNumber = 0;
        std::string_view rest = **text;
        while (!rest.empty()) {
            ++lineNumber;
            const size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            auto where = [&](std::string_view why) {
                return std::unexpected(path + " line " + std::to_string(lineNumber) + ": " + std::string(why));
            };
            // Lines are split before `active` is looked at, so an unterminated quote is an error
            // even in a block for another host. Bad values of settings, in contrast, are noticed
            // only in blocks that apply.
            auto parts = words(line);
            if (!parts) return where(parts.error());
            if (parts->empty()) continue;
            const std::string key = lower(parts->front());
            const std::vector<std::string> args(parts->begin() + 1, parts->end());
            if (key == "host") {
                if (args.empty()) return where("Host needs a pattern");
                // Host compares with the name as the user gave it, not with what HostName made of
                // it; Match host does the latter.
                active = listMatches(std::vector<std::string_view>(args.begin(), args.end()), original_);
                continue;
            }
            if (key == "match") {
                auto applies = match(args);
                if (!applies) return where(applies.error());
                active = *applies;
                continue;
            }
            if (!active) continue;
            if (key == "include") {
                if (args.empty()) return where("Include needs a file");
                // The first file has depth 0, so a chain may reach depth 16 and an Include there
                // fails. This is also what stops a file that includes itself.
                if (depth >= kMostIncludeDepth) return where("too many nested Include");
                for (const std::string& arg : args) {
                    std::string pattern = expandTilde(arg);
                    if (!pattern.starts_with('/')) pattern = includeDir + "/" + pattern;
                    // One argument may expand to several files, read in the order expand() returns
                    // them; if it returns none, the Include does nothing. The settings land in the
                    // same Reader, so values found here win over those further down the including
                    // file.
                    for (const std::string& included : io_.expand(pattern))
                        if (auto read = file(included, includeDir, depth + 1); !read) return read;
                }
                continue;
            }
            const std::string at = path + " line " + std::to_string(lineNumber);
            if (auto set = apply(key, args, at); !set) return where(set.error());
        }
        return {};
    }

    // The values found, their %-tokens expanded as ssh expands them once it
    // knows the connection: the host as HostName made it, the user and port
    // as given or as the files say.
    std::expected<HostConfig, std::string> take(const Given& given) {
        // Call this once, after all files are read: it appends to out_ and then moves it away.
        const Local& local = io_.local;
        const std::string host = hostForm(out_.hostName ? *out_.hostName : given_);
        // What the caller gives wins over the files, and the files win over the defaults, which
        // are port 22 and the local user's name.
        const std::string port = std::to_string(given.port ? *given.port : out_.port ? *out_.port : 22);
        const std::string user = !given.user.empty() ? given.user : out_.user ? *out_.user : local.user;
        std::string jump;  // the host of the last hop, as OpenSSH 9.6 and later give %j
        // A ProxyJump that does not parse leaves %j empty and raises no error here; the raw text
        // still goes back to the caller in the result.
        if (out_.proxyJump)
            if (auto hops = parseJumps(*out_.proxyJump); hops && !hops->empty()) jump = hops->back().host;
        const std::string tokens[][2] = {
            {"C", sha1Hex(local.hostName + host + port + user)},
            {"d", io_.home},
            {"h", host},
            {"i", local.uid},
            {"j", jump},
            {"k", hostKeyAlias_ ? *hostKeyAlias_ : given_},
            {"L", local.hostName.substr(0, local.hostName.find('.'))},
            {"l", local.hostName},
            {"n", given_},
            {"p", port},
            {"r", user},
            {"u", local.user},
        };
        // Replaces each %-token in one pass, and inserted text is not scanned again. With port
        // 2222, "key-%p%%" becomes "key-2222%". An unknown letter or a '%' at the end fails with
        // the place the value was written, which is why Pending carries it.
        auto expand = [&](const Pending& pending) -> std::expected<std::string, std::string> {
            std::string out;
            const std::string& value = pending.value;
            for (size_t i = 0; i < value.size(); ++i) {
                if (value[i] != '%') {
                    out += value[i];
                    continue;
                }
                if (i + 1 >= value.size()) return std::unexpected(pending.where + ": a lone % in \"" + value + "\"");
                const char c = value[++i];
                if (c == '%') {
                    out += '%';
                    continue;
                }
                const auto* token = std::ranges::find_if(tokens, [c](const auto& t) { return t[0][0] == c; });
                if (token == std::end(tokens))
                    return std::unexpected(pending.where + ": %" + std::string(1, c) + " is not known here");
                out += (*token)[1];
            }
            return out;
        };
        for (const Pending& file : identityFiles_) {
            auto expanded = expand(file);
            if (!expanded) return std::unexpected(expanded.error());
            out_.identityFiles.push_back(std::move(*expanded));
        }
        if (identityAgent_) {
            auto expanded = expand(*identityAgent_);
            if (!expanded) return std::unexpected(expanded.error());
            out_.identityAgent = std::move(*expanded);
        }
        return std::move(out_);
    }

private:
    // Whether a Match line applies. Only host, originalhost and all are
    // looked at; every other criterion (exec above all) never matches, so
    // nothing in the files runs.
    std::expected<bool, std::string> match(const std::vector<std::string>& args) const {
        // All criteria on the line must hold. The loop goes on after one has failed, so a later
        // criterion that lacks its value is still reported.
        if (args.empty()) return std::unexpected("Match needs a criterion");
        bool applies = true;
        for (size_t i = 0; i < args.size(); ++i) {
            std::string criterion = lower(args[i]);
            const bool negated = criterion.starts_with('!');
            if (negated) criterion.erase(0, 1);
            bool hit = false;
            if (criterion == "all") {
                hit = true;
            } else if (criterion == "canonical" || criterion == "final") {
                // These two take no value, so the next word is a criterion of its own. As they
                // count as not met, the negated forms "!canonical" and "!final" do hold.
                hit = false;
            } else {
                if (i + 1 >= args.size()) return std::unexpected("Match " + args[i] + " needs a value");
                const std::string& value = args[++i];
                if (criterion == "host")
                    hit = listMatches(commaList(value), currentHost());
                else if (criterion == "originalhost")
                    hit = listMatches(commaList(value), original_);
                else
                    hit = false;  // exec, user, localuser, localnetwork, tagged, ...: never
                // Criteria that are not evaluated must fail even when negated. Left to the
                // comparison below, "!exec" would turn the false `hit` into a match.
                if (criterion != "host" && criterion != "originalhost") {
                    applies = false;
                    continue;
                }
            }
            // A criterion fails when its outcome equals its negation: a hit with '!' or a miss
            // without it.
            if (hit == negated) applies = false;
        }
        return applies;
    }

    // The host as known at this point of the reading: a Match host line sees a HostName set above
    // it, but not one that follows.
    std::string currentHost() const { return out_.hostName ? lower(*out_.hostName) : original_; }

    // Handles only "~" and "~/..."; a form such as "~name/key" comes back unchanged.
    std::string expandTilde(const std::string& value) const {
        if (value == "~") return io_.home;
        if (value.starts_with("~/")) return io_.home + value.substr(1);
        return value;
    }

    // HostName's tokens: %h (the host as named) and %%.
    std::expected<std::string, std::string> expandHostName(const std::string& value) const {
        std::string out;
        for (size_t i = 0; i < value.size(); ++i) {
            if (value[i] != '%') {
                out += value[i];
                continue;
            }
            if (i + 1 >= value.size()) return std::unexpected("a lone % in \"" + value + "\"");
            const char c = value[++i];
            if (c == '%')
                out += '%';
            else if (c == 'h')
                out += given_;
            else
                return std::unexpected(std::string("%") + c + " is not known here");
        }
        return out;
    }

    // Stores one setting from a line that applies. Errors come back without a place, which file()
    // adds; `at` is kept only for values whose tokens are expanded later.
    std::expected<void, std::string> apply(const std::string& key, const std::vector<std::string>& args,
                                           const std::string& at) {
        static constexpr std::string_view kRead[] = {"hostname",      "port",      "user",           "identityfile",
                                                     "identityagent", "proxyjump", "connecttimeout", "hostkeyalias"};
        // Other keywords are passed over without looking at their arguments, so options this
        // reader has no use for do not make a file fail.
        if (std::ranges::find(kRead, key) == std::end(kRead)) return {};
        if (args.empty()) return std::unexpected(key + " needs a value");
        const std::string& value = args.front();
        if (key == "hostname") {
            // Returning before the expansion means a later HostName is not even checked once one
            // is set. Port and ConnectTimeout differ: they are checked each time, and a bad later
            // value is an error though it would not be used.
            if (out_.hostName) return {};
            auto expanded = expandHostName(value);
            if (!expanded) return std::unexpected(expanded.error());
            out_.hostName = *expanded;
        } else if (key == "port") {
            auto port = number<uint16_t>(value, 1, 65535);
            if (!port) return std::unexpected("Port must be a number from 1 to 65535, not \"" + value + "\"");
            if (!out_.port) out_.port = *port;
        } else if (key == "user") {
            if (!out_.user) out_.user = value;
        } else if (key == "identityfile") {
            // The one setting that accumulates: each IdentityFile adds to the list, in the order
            // read.
            identityFiles_.push_back({expandTilde(value), at});
        } else if (key == "identityagent") {
            if (!identityAgent_) identityAgent_ = Pending{expandTilde(value), at};
        } else if (key == "hostkeyalias") {
            if (!hostKeyAlias_) hostKeyAlias_ = value;
        } else if (key == "proxyjump") {
            if (!out_.proxyJump) out_.proxyJump = value;
        } else if (key == "connecttimeout") {
            auto seconds = number<unsigned>(value, 1, 86400);
            if (!seconds) return std::unexpected("ConnectTimeout must be whole seconds, not \"" + value + "\"");
            if (!out_.connectTimeout) out_.connectTimeout = *seconds;
        }
        return {};
    }

    const std::string given_;     // the host as named
    const std::string original_;  // the same, lowercased, as patterns match it
    const Files& io_;
    HostConfig out_;
    std::vector<Pending> identityFiles_;
    std::optional<Pending> identityAgent_;
    std::optional<std::string> hostKeyAlias_;  // only for %k
};

// SHA-1 (FIPS 180-4), here only to name a connection as ssh's %C does; it
// guards nothing.
std::array<uint8_t, 20> sha1(std::string_view bytes) {
    uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    // Pads with a 0x80 byte and zeros up to 56 bytes past a multiple of 64, then the bit count in
    // 8 bytes, highest first. 3 bytes of input fill one 64-byte block; 56 bytes need two, since
    // the 0x80 already passes the mark and the zeros run on to 120.
    std::string m(bytes);
    const uint64_t bits = uint64_t(bytes.size()) * 8;
    m += char(0x80);
    while (m.size() % 64 != 56) m += char(0);
    for (int i = 7; i >= 0; --i) m += char(bits >> (i * 8));
    auto rotl = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t chunk = 0; chunk < m.size(); chunk += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; ++i) {
            // Read through unsigned char, since a plain char may be signed and a byte from 0x80 up
            // would then spread ones over the higher bits of the word.
            const auto* p = reinterpret_cast<const unsigned char*>(m.data() + chunk + i * 4);
            w[i] = uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
        }
        for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; ++i) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            const uint32_t t = rotl(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = t;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<uint8_t, 20> out;
    // Writes each word's highest byte first whatever the machine's byte order: byte 5 is h[1]
    // shifted right by 16.
    for (int i = 0; i < 20; ++i) out[i] = uint8_t(h[i / 4] >> (24 - (i % 4) * 8));
    return out;
}

}  // namespace

std::expected<std::vector<Jump>, std::string> parseJumps(std::string_view value) {
    std::vector<Jump> jumps;
    if (lower(value) == "none") return jumps;
    for (std::string_view hop : commaList(value)) {
        // Kept because `hop` is cut down as its parts are taken, while the messages should show
        // the hop as it was written.
        const std::string_view written = hop;
        if (hop.starts_with("ssh://")) hop.remove_prefix(6);
        Jump jump;
        // The last '@' separates the user, so a user name may itself contain one: "a@b@c" is user
        // "a@b" on host "c".
        if (const size_t at = hop.rfind('@'); at != std::string_view::npos) {
            jump.user = hop.substr(0, at);
            hop.remove_prefix(at + 1);
        }
        // Brackets keep the colons of an IPv6 address apart from the one before the port. After
        // the ']' only a colon or the end of the hop may follow.
        if (hop.starts_with('[')) {
            const size_t close = hop.find(']');
            if (close == std::string_view::npos) return std::unexpected("bad jump host \"" + std::string(written) + "\"");
            jump.host = hop.substr(1, close - 1);
            hop.remove_prefix(close + 1);
            if (!hop.empty() && !hop.starts_with(':'))
                return std::unexpected("bad jump host \"" + std::string(written) + "\"");
            if (!hop.empty()) hop.remove_prefix(1);
            else hop = {};
            if (!hop.empty()) {
                auto port = number<uint16_t>(hop, 1, 65535);
                if (!port) return std::unexpected("bad port in jump host \"" + std::string(written) + "\"");
                jump.port = *port;
            }
        } else if (const size_t colon = hop.rfind(':'); colon != std::string_view::npos) {
            jump.host = hop.substr(0, colon);
            auto port = number<uint16_t>(hop.substr(colon + 1), 1, 65535);
            if (!port) return std::unexpected("bad port in jump host \"" + std::string(written) + "\"");
            jump.port = *port;
        } else {
            jump.host = hop;
        }
        if (jump.host.empty() || jump.host.find_first_of(" \t/") != std::string::npos)
            return std::unexpected("bad jump host \"" + std::string(written) + "\"");
        jumps.push_back(std::move(jump));
    }
    return jumps;
}

std::expected<HostConfig, std::string> resolve(const std::string& host, const std::vector<File>& files,
                                              const Files& io, const Given& given) {
    // One Reader serves all files, so a value from an earlier file wins over the same setting in a
    // later one. The first error ends the reading and no partial result is returned.
    Reader reader(host, io);
    for (const File& f : files)
        if (auto read = reader.file(f.path, f.includeDir, 0); !read) return std::unexpected(read.error());
    return reader.take(given);
}

std::string sha1Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Two digits per byte, high half first, so the result is always 40 lowercase characters.
    for (uint8_t byte : sha1(bytes)) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

}  // namespace sshconfig
