/*
 * Builds JSON text by plain string concatenation, with json::appendString doing the quoting and
 * escaping of string values. Values vary either with the loop index or through a Random that each
 * builder creates with its own constant seed, so the output depends only on the arguments.
 * processList lays out each process through member; processListWithHugeHash takes such a list and
 * swaps one value in the finished text; logDocument fills its steps with logLine until a byte
 * budget is used up. Adding, removing or reordering a draw changes everything drawn after it.
 */
#include "documents.hpp"

#include <cstdint>
#include <cstdio>

#include "json/json.hpp"

namespace benchdocs {
namespace {

// A fixed-seed generator, so every run reads the same documents.
class Random {
public:
    // The seed must not be zero: shifts and XORs keep a zero state at zero, and every draw would
    // then be 0.
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // Gives 0 to n - 1; n must not be zero, as it is the divisor.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }

private:
    uint64_t state_;
};

// The values travel as C variadic arguments, so each must match its conversion exactly: %zu needs
// a size_t, and %s a char pointer rather than a std::string.
std::string format(const char* pattern, auto... values) {
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, pattern, values...);
    // snprintf returns the length the full text would have had, so a longer text is cut to what
    // the buffer holds: n = 600 gives 511 bytes, the last place being the terminating NUL. A
    // negative n, an error, gives an empty string.
    return std::string(buf, n < 0 ? 0 : static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

std::string hexHash(Random& r) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string h;
    for (int i = 0; i < 40; ++i) h += kDigits[r.below(16)];
    return h;
}

// rawValue is copied as it stands, so it must already be valid JSON: a number, true or false, an
// object or array, or a string passed through quoted.
void member(std::string& out, std::string_view indent, std::string_view key, std::string_view rawValue, bool last) {
    out += indent;
    json::appendString(out, key);
    out += ": ";
    out += rawValue;
    out += last ? "\n" : ",\n";
}

std::string quoted(std::string_view s) {
    std::string out;
    json::appendString(out, s);
    return out;
}

// One line of build or test output, without its line feed.
std::string logLine(Random& r, size_t step) {
    // Drawn before the kind of line is chosen, in a statement of its own, which fixes the order of
    // the draws. The progress lines draw a third number, the others stop at two.
    const size_t unit = r.below(10000);
    switch (r.below(10)) {
        case 0:
        case 1:
        case 2:
            return format("[%3zu%%] Building CXX object src/lumo/CMakeFiles/lumo.dir/module_%04zu.cpp.o",
                          r.below(101), unit);
        case 3:
            return format("g++ -O2 -g -Wall -Wextra -I/srv/lumo/include -I/srv/lumo/build/gen -DLUMO_STEP=%zu "
                          "-c src/module_%04zu.cpp -o build/obj/module_%04zu.o -MD -MF build/dep/module_%04zu.d",
                          step, unit, unit, unit);
        case 4: return format("\tat io.lumo.worker.Pool.run(Pool.java:%zu)", 100 + unit % 400);
        case 5:
            return format("src/module_%04zu.cpp:%zu:%zu: warning: unused variable \"count_%zu\" [-Wunused-variable]",
                          unit, 1 + unit % 900, 1 + unit % 80, unit % 17);
        case 6: return format("✓ test_parse_%04zu passed (%zu ms) → cache hit", unit, 1 + unit % 250);
        case 7: return format("copying C:\\lumo\\cache\\obj_%04zu.tmp -> /srv/lumo/cache/obj_%04zu", unit, unit);
        case 8: return format("<%s> fetched %zu objects & %zu deltas", "origin", unit, unit / 3);
        default: return format("ok %zu", unit);
    }
}

}  // namespace

std::string processList(size_t count, std::string_view logDir) {
    static constexpr const char* kRegions[] = {"eu-west-1", "us-east-2", "ap-south-1"};
    static constexpr const char* kStrategies[] = {"blue-green", "rolling", "canary"};
    static constexpr const char* kBranches[] = {"main", "release/2.1", "fix/quotes"};
    Random r(0x7e5c0001);
    std::string out = "[\n";
    out.reserve(count * 560 + 4);
    const std::string dir(logDir);
    for (size_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        const std::string name = last ? std::string(kBigProcess) : format("svc-%05zu", i);
        // Indexes 3, 10, 17 and so on are ghosts, and 5, 16, 27 and so on are stopped. A list of
        // three has neither.
        const bool ghost = i % 7 == 3;
        const bool active = i % 11 != 5;
        const char* in = "    ";
        out += "  {\n";
        member(out, in, "Ghost", ghost ? "true" : "false", false);
        member(out, in, "Active", active ? "true" : "false", false);
        member(out, in, "State", quoted(active ? "running" : "stopped"), false);
        // The name is joined on after formatting, giving for example "prod/eu-west-1/svc-00000".
        member(out, in, "Env", quoted(format("prod/%s/", kRegions[i % 3]) + name), false);
        member(out, in, "Project",
               "{\n      \"Name\": " + quoted(format("project-%05zu", i)) + ",\n      \"Owner\": " +
                   quoted(format("team-%zu", i % 13)) + "\n    }",
               false);
        member(out, in, "Port", std::to_string(8000 + i % 2000), false);
        member(out, in, "RLSInfo",
               "{\n      \"Type\": " + quoted(kStrategies[i % 3]) + ",\n      \"Version\": " +
                   quoted(format("v1.8.%zu", i % 97)) + "\n    }",
               false);
        member(out, in, "LogFile", quoted(dir + "/" + name + ".json"), false);
        member(out, in, "Hash", quoted(hexHash(r)), false);
        member(out, in, "Branch", quoted(kBranches[i % 3]), false);
        member(out, in, "Pid", std::to_string(1000 + r.below(60000)), false);
        // Day, hour and minute each wrap within their valid range: i = 30 gives day 3 at 06:30.
        member(out, in, "Started", quoted(format("2024-05-%02zuT%02zu:%02zu:00Z", 1 + i % 28, i % 24, i % 60)), false);
        member(out, in, "Args",
               "[" + quoted("--port") + ", " + quoted(std::to_string(8000 + i % 2000)) + ", " + quoted("--workers") +
                   ", " + quoted(std::to_string(1 + i % 8)) + "]",
               false);
        member(out, in, "Memory", std::to_string(r.below(1u << 30)), true);
        out += last ? "  }\n" : "  },\n";
    }
    out += "]\n";
    return out;
}

std::string processListWithHugeHash(size_t hashBytes, std::string_view logDir) {
    std::string list = processList(3, logDir);
    const std::string_view key = "\"Hash\": \"";
    // The search runs from the back, so it finds the last process's hash; start is the position of
    // its first digit.
    const size_t start = list.rfind(key) + key.size();
    // Hexadecimal digits are never escaped, so the next quote is the one that closes the value.
    const size_t end = list.find('"', start);
    Random r(0x7e5c0003);
    std::string hash;
    // The hash grows 40 digits at a time and can overshoot by up to 39 before it is cut: 100
    // wanted means 120 built.
    hash.reserve(hashBytes + 40);
    while (hash.size() < hashBytes) hash += hexHash(r);
    hash.resize(hashBytes);
    list.replace(start, end - start, hash);
    return list;
}

std::string logDocument(size_t bytes) {
    constexpr size_t kSteps = 64;
    Random r(0x7e5c0002);
    std::string out = "{\n  \"Name\": \"deploy big\",\n  \"Success\": false,\n  \"Steps\": [\n";
    out.reserve(bytes + 4096);
    std::string raw, escaped;
    for (size_t step = 0; step < kSteps; ++step) {
        // The offset in the whole document where this step should end, not the step's own size, so
        // room one step leaves unused passes to the next. The last step also takes the remainder:
        // for 1000 bytes a share is 15, and the last end is 960 + 40.
        const size_t stepEnd = bytes / kSteps * (step + 1) + (step + 1 == kSteps ? bytes % kSteps : 0);
        out += "    {\"Name\": ";
        json::appendString(out, format("step %02zu: build and test", step + 1));
        out += step % 9 == 8 ? ", \"Success\": false, \"Log\": " : ", \"Success\": true, \"Log\": ";
        const std::string closing = step + 1 == kSteps ? "}\n" : "},\n";
        // Lines are added while the document stays within this step's share;
        // its escaped form is what counts.
        size_t room = stepEnd > out.size() + closing.size() + 2 ? stepEnd - out.size() - closing.size() - 2 : 0;
        raw.clear();
        for (;;) {
            std::string line = logLine(r, step);
            line += '\n';
            escaped.clear();
            json::appendString(escaped, line);
            // Less the two quotes around each separately escaped line; the single pair around the
            // whole log is already taken off room.
            const size_t cost = escaped.size() - 2;
            // The line that no longer fits is dropped, but its draws are spent. Every line costs
            // at least its line feed, so the loop ends.
            if (cost > room) break;
            room -= cost;
            raw += line;
        }
        json::appendString(out, raw);
        out += closing;
    }
    out += "  ]\n}\n";
    return out;
}

}  // namespace benchdocs
