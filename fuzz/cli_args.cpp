// The command line: the real command table with actions that only take note,
// fed an argv made by cutting the input at NUL bytes.
#include <functional>

#include "fuzz_support.hpp"
#include "scripted_runner.hpp"
#include "commands/tesk.hpp"

namespace {

struct Ran {
    std::string path;  // names of the command levels, space-separated
    cli::Context ctx;
    std::vector<std::string> required;
};

std::vector<Ran> ranActions;

// Replaces every action by one that records its command and the context.
void recordActions(std::vector<cli::Command>& commands, const std::string& parent,
                   std::vector<std::string> required) {
    for (cli::Command& c : commands) {
        std::string path = parent.empty() ? c.name : parent + " " + c.name;
        std::vector<std::string> req = required;
        for (const cli::Flag& f : c.flags)
            if (f.required) req.push_back(f.name);
        if (c.action)
            c.action = [path, req](const cli::Context& ctx) -> std::expected<void, cli::Error> {
                ranActions.push_back({path, ctx, req});
                return {};
            };
        recordActions(c.subcommands, path, req);
    }
}

const cli::App& app() {
    static const cli::App a = [] {
        // The actions are replaced, so the runner is never asked.
        static Chosen chosen;
        cli::App built = teskApp(chosen);
        recordActions(built.commands, "", {});
        return built;
    }();
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args = fuzz::splitAtNul(data, size);
    args.insert(args.begin(), "tesk");
    ranActions.clear();
    std::string out, err;
    bool partialLine = false;
    auto sink = [&](std::string& to) {
        return [&to, &partialLine](std::string_view text) {
            partialLine |= text.empty() || text.back() != '\n';
            to.append(text);
        };
    };
    const int status = cli::run(app(), args, sink(out), sink(err));

    fuzz::check(status == 0 || status == 3, "exit status other than 0 or 3");
    fuzz::check(!partialLine, "the parser wrote something that is not whole lines");
    fuzz::check(ranActions.size() <= 1, "more than one action ran");
    if (status == 3) fuzz::check(err.starts_with("No help topic for '") && out.empty(), "status 3 without its line");
    for (const Ran& r : ranActions) {
        fuzz::check(out.empty() && err.empty(), "an action ran after the parser printed something");
        for (const std::string& name : r.required)
            fuzz::check(r.ctx.values.contains(name), "an action ran without a required option");
    }

    // Completion reads the same words without failing, and each command it
    // offers for the last word is one the parser then selects there.
    const std::vector<std::string> words(args.begin() + 1, args.end());
    const cli::Completion completion =
        cli::complete(app(), words, [](std::string_view) { return std::vector<std::string>{"prod"}; });
    for (const cli::Candidate& c : completion.candidates) {
        if (!completion.prefix.empty() || c.value.starts_with("-") || c.value == "prod") continue;
        std::vector<std::string> line(args.begin(), args.end() - (words.empty() ? 0 : 1));
        line.push_back(c.value);
        std::string ignored, topicErr;
        ranActions.clear();
        cli::run(app(), line, sink(ignored), sink(topicErr));
        fuzz::check(!topicErr.starts_with("No help topic for '" + c.value + "'"), "a command offered is not one");
    }

    for (size_t i = 1; i + 1 < args.size() && i < 4; ++i) {
        const double jw = cli::jaroWinkler(args[i], args[i + 1]);
        fuzz::check(jw >= 0 && jw <= 1, "similarity outside [0, 1]");
        if (!args[i].empty()) fuzz::check(cli::jaroWinkler(args[i], args[i]) == 1, "a word is not similar to itself");
        const std::string q = cli::quote(args[i]);
        fuzz::check(q.size() >= 2 && q.front() == '"' && q.back() == '"', "quoted text not in double quotes");
        for (char c : q) fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "raw control byte in quote");
    }
    return 0;
}
