// Rendering long multi-line texts: the 64 MiB log's step outputs in greyedOut,
// then each result in listStyle, the way the log view shows them, for a
// true-colour terminal.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "documents.hpp"
#include "json/json.hpp"
#include "term/style.hpp"

namespace {

// The program's two styles of a step's output.
const style::Style kGreyedOut{.foreground = "#808080"};
const style::Style kListStyle{.foreground = {}, .paddingLeft = 1, .paddingRight = 1, .border = true};

// The "Log" texts of the 64 MiB log document.
const std::vector<std::string>& stepLogs() {
    // Built on the first call and then shared by all benchmarks here. They call this ahead of
    // their timed loops, so generating and parsing the document is not measured.
    static const std::vector<std::string> logs = [] {
        std::vector<std::string> out;
        auto doc = json::parse(benchdocs::logDocument(64u << 20));
        // The array belongs to doc, which is gone when the lambda returns, so the texts are copied
        // out. If parsing fails, the list stays empty.
        const json::Array* steps = doc ? doc->get("Steps")->asArray() : nullptr;
        if (steps)
            for (const json::Value& step : *steps) out.push_back(*step.get("Log")->asString());
        return out;
    }();
    return logs;
}

size_t totalSize(const std::vector<std::string>& texts) {
    size_t n = 0;
    for (const auto& t : texts) n += t.size();
    return n;
}

// The inner call builds a complete grey text, and the outer call then has to read that text again,
// control sequences included, to put the border and padding around it. This is the baseline for
// the nested variant below.
void BM_RenderLogSteps(benchmark::State& state) {
    // Benchmark arguments are plain integers, so the colour level is cast to int at registration
    // and back here.
    const auto level = static_cast<style::ColorLevel>(state.range(0));
    const auto& logs = stepLogs();
    for (auto _ : state) {
        for (const std::string& log : logs) {
            std::string block = style::render(kListStyle, level, style::render(kGreyedOut, level, log));
            benchmark::DoNotOptimize(block);
        }
    }
    state.SetLabel(level == style::ColorLevel::TrueColor ? "64 steps, true colour" : "64 steps, no colour");
    // Counts the text going in, not the rendered output, so the rates of the variants and of both
    // colour levels compare directly. The texts are unescaped, so their total is below the
    // document's 64 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(logs)));
}
BENCHMARK(BM_RenderLogSteps)
    ->Arg(static_cast<int>(style::ColorLevel::TrueColor))
    ->Arg(static_cast<int>(style::ColorLevel::None))
    ->Unit(benchmark::kMillisecond);

// The same in one call that renders both styles in one pass.
void BM_RenderLogStepsNested(benchmark::State& state) {
    const auto level = static_cast<style::ColorLevel>(state.range(0));
    const auto& logs = stepLogs();
    for (auto _ : state) {
        for (const std::string& log : logs) {
            // The outer style comes first and the inner one second, matching the nesting of the
            // two calls above.
            std::string block = style::render(kListStyle, kGreyedOut, level, log);
            benchmark::DoNotOptimize(block);
        }
    }
    state.SetLabel(level == style::ColorLevel::TrueColor ? "64 steps, true colour" : "64 steps, no colour");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(logs)));
}
BENCHMARK(BM_RenderLogStepsNested)
    ->Arg(static_cast<int>(style::ColorLevel::TrueColor))
    ->Arg(static_cast<int>(style::ColorLevel::None))
    ->Unit(benchmark::kMillisecond);

// The same handed out in pieces, as the log view writes it.
void BM_RenderLogStepsStreamed(benchmark::State& state) {
    const auto level = static_cast<style::ColorLevel>(state.range(0));
    const auto& logs = stepLogs();
    // Sums the output over all iterations, unlike the input size, which is worked out once
    // afterwards.
    size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& log : logs)
            style::render(kListStyle, kGreyedOut, level, log, [&bytes](std::string_view piece) {
                // No block is put together here: each piece is only counted, so the cost of
                // collecting or writing the output stays out of the result.
                benchmark::DoNotOptimize(piece.data());
                bytes += piece.size();
            });
    }
    state.SetLabel(level == style::ColorLevel::TrueColor ? "64 steps, true colour" : "64 steps, no colour");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(logs)));
    // Divided by the iterations to give the output of one pass over the logs: 300 MiB in three
    // iterations shows as 100.
    state.counters["out_MiB"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations() / (1 << 20));
}
BENCHMARK(BM_RenderLogStepsStreamed)
    ->Arg(static_cast<int>(style::ColorLevel::TrueColor))
    ->Arg(static_cast<int>(style::ColorLevel::None))
    ->Unit(benchmark::kMillisecond);

// The whole log as one text: one block of about 940,000 lines.
void BM_RenderOneText(benchmark::State& state) {
    const auto& logs = stepLogs();
    std::string all;
    all.reserve(totalSize(logs));
    // Each line in a log ends with a line feed, so joining the logs never merges the last line of
    // one with the first of the next.
    for (const auto& log : logs) all += log;
    // Argument 1 renders both styles in one call, 0 in two; both use true colour, so only the
    // number of renderings differs.
    const bool nested = state.range(0) == 1;
    for (auto _ : state) {
        std::string block = nested ? style::render(kListStyle, kGreyedOut, style::ColorLevel::TrueColor, all)
                                   : style::render(kListStyle, style::ColorLevel::TrueColor,
                                                   style::render(kGreyedOut, style::ColorLevel::TrueColor, all));
        benchmark::DoNotOptimize(block);
    }
    state.SetLabel(nested ? "one pass" : "two renderings");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * all.size()));
}
BENCHMARK(BM_RenderOneText)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Display width alone, the first of the renderer's two passes.
void BM_DisplayWidth(benchmark::State& state) {
    const auto& logs = stepLogs();
    for (auto _ : state)
        for (const std::string& log : logs) benchmark::DoNotOptimize(style::displayWidth(log));
    // Measuring involves neither a style nor a colour level, which is why this benchmark is
    // registered without arguments.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * totalSize(logs)));
}
BENCHMARK(BM_DisplayWidth)->Unit(benchmark::kMillisecond);

}  // namespace

// Expands to main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
