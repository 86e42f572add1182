// The agent commands' rendering: the process list read and rendered on the 20,000-process list and
// handleLogs on the 64 MiB log document, as a true-colour terminal gets them.
// A scripted runner stands in for SSH: it hands back the documents.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <unistd.h>

#include "documents.hpp"
#include "agent/format.hpp"
#include "agent/logs.hpp"
#include "json/json.hpp"
#include "term/style.hpp"
#include "scripted_runner.hpp"
#include "styling/styling.hpp"
#include "term/terminal.hpp"

namespace {

constexpr const char* kLogDir = "/srv/lumo/logs";

const std::string& bigList() {
    static const std::string doc = benchdocs::processList(20000, kLogDir);
    return doc;
}

const std::string& bigLog() {
    static const std::string doc = benchdocs::logDocument(64u << 20);
    return doc;
}

// The scripted runner with the clock stopped while it copies a reply: making
// the reply is the network's work. The log is the only thing the benchmarks
// fetch.
class LogRunner final : public ScriptedRunner {
public:
    explicit LogRunner(benchmark::State& state) : state_(state) { anyReply = bigLog(); }

    Result<std::string> getOutput(const std::string& command, const std::string& remote) override {
        state_.PauseTiming();
        auto out = ScriptedRunner::getOutput(command, remote);
        calls.clear();
        state_.ResumeTiming();
        return out;
    }
    Result<std::optional<std::string>> getOutputSpinUnlessInterrupted(const std::string& command,
                                                                      const std::string& remote) override {
        state_.PauseTiming();
        auto out = ScriptedRunner::getOutputSpinUnlessInterrupted(command, remote);
        calls.clear();
        state_.ResumeTiming();
        return out;
    }

private:
    benchmark::State& state_;
};

// Standard output goes to /dev/null while a benchmark prints its blocks.
class QuietStdout {
public:
    QuietStdout() : saved_(dup(STDOUT_FILENO)) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout() {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void BM_FormatList(benchmark::State& state) {
    const std::string& doc = bigList();
    QuietStdout quiet;
    for (auto _ : state) {
        auto processes = readProcessList(std::string_view(doc));
        if (!processes) return state.SkipWithError(processes.error().c_str());
        renderList(std::move(*processes), resultText);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_FormatList)->Unit(benchmark::kMillisecond);

// As `tesk list` takes the reply: laid out while it arrives in pieces of the
// size an SSH channel hands over, then written.
void BM_FormatListLaidOut(benchmark::State& state) {
    const std::string& doc = bigList();
    constexpr size_t kPiece = 32 * 1024;
    QuietStdout quiet;
    for (auto _ : state) {
        const ListLayout layout;
        json::IncomingText incoming(layout.reading());
        for (size_t at = 0; at < doc.size(); at += kPiece) incoming.append(std::string_view(doc).substr(at, kPiece));
        auto shown = formatList(std::move(incoming).takeReceived(), &layout);
        if (!shown) return state.SkipWithError(shown.error().c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_FormatListLaidOut)->Unit(benchmark::kMillisecond);

// Reads the process list, fetches the log through the scripted runner, then
// parses and renders it; the text it returns is what `logs` prints.
void BM_HandleLogs(benchmark::State& state) {
    const std::string list = benchdocs::processList(3, kLogDir);
    const std::string& log = bigLog();
    LogRunner runner(state);
    size_t printed = 0;
    for (auto _ : state) {
        auto out = handleLogs(list, std::string(benchdocs::kBigProcess), runner, "bench");
        if (!out) return state.SkipWithError(out.error().text.c_str());
        printed += out->size();
        benchmark::DoNotOptimize(*out);
    }
    state.counters["printed_MiB"] =
        benchmark::Counter(static_cast<double>(printed) / state.iterations() / (1 << 20));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.size()));
}
BENCHMARK(BM_HandleLogs)->Unit(benchmark::kMillisecond);

// As the logs command runs it: each piece goes to standard output (here
// /dev/null) as soon as it is rendered.
void BM_HandleLogsStreamed(benchmark::State& state) {
    const std::string list = benchdocs::processList(3, kLogDir);
    const std::string& log = bigLog();
    QuietStdout quiet;
    LogRunner runner(state);
    for (auto _ : state) {
        auto shown = handleLogs(list, std::string(benchdocs::kBigProcess), runner, "bench", [](std::string_view piece) {
            (void)!::write(STDOUT_FILENO, piece.data(), piece.size());
        });
        if (!shown) return state.SkipWithError(shown.error().text.c_str());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(log.size()));
}
BENCHMARK(BM_HandleLogsStreamed)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The colour capability is decided once, from standard output. Decide it
    // while standard output is a terminal that announces true colour, so the
    // benchmarks render the longest control sequences a user can get.
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
        int saved = dup(STDOUT_FILENO);
        dup2(slave, STDOUT_FILENO);
        unsetenv("NO_COLOR");
        unsetenv("CI");
        setenv("COLORTERM", "truecolor", 1);
        (void)terminal::stdoutColorLevel();
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(slave);
        close(master);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::AddCustomContext("colour level",
                                terminal::stdoutColorLevel() == style::ColorLevel::TrueColor ? "true colour" : "not true colour");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
