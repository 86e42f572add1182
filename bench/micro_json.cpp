// Reading and writing JSON at the sizes the agent sends: the 20,000-process
// list (about 10 MB) and the 64 MiB log document.
#include <benchmark/benchmark.h>

#include <string>

#include "documents.hpp"
#include "json/json.hpp"

namespace {

const std::string& bigList() {
    static const std::string doc = benchdocs::processList(20000, "/srv/lumo/logs");
    return doc;
}

const std::string& bigLog() {
    static const std::string doc = benchdocs::logDocument(64u << 20);
    return doc;
}

const std::string& document(int which) { return which == 0 ? bigList() : bigLog(); }

void label(benchmark::State& state, const std::string& doc) {
    state.SetLabel(state.range(0) == 0 ? "20,000-process list" : "64 MiB log");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

void BM_Parse(benchmark::State& state) {
    const std::string& doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto value = json::parse(doc);
        if (!value) state.SkipWithError(value.error().c_str());
        benchmark::DoNotOptimize(value);
    }
    label(state, doc);
}
BENCHMARK(BM_Parse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// As the runner hands a reply over: a buffer of its own, read where it lies.
// Making the copy is not timed.
void BM_ParseInPlace(benchmark::State& state) {
    const std::string& doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        std::string reply;
        reply.reserve(doc.size() + json::parsePadding);
        reply = doc;
        state.ResumeTiming();
        auto value = json::parseInPlace(reply);
        if (!value) state.SkipWithError(value.error().c_str());
        benchmark::DoNotOptimize(value);
        state.PauseTiming();
        value = {};  // freeing the tree is not the reader's work
        state.ResumeTiming();
    }
    label(state, doc);
}
BENCHMARK(BM_ParseInPlace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The log as SSH hands it over, in packets of 32 KiB: its long strings are
// taken while it arrives.
json::IncomingText arrive(std::string_view doc) {
    constexpr size_t kPacket = 32 * 1024;
    json::IncomingText incoming(64 * 1024);
    for (size_t at = 0; at < doc.size(); at += kPacket) incoming.append(doc.substr(at, kPacket));
    return incoming;
}

// Reads the log as the log view does; its arrival is timed or not.
void readLog(benchmark::State& state, bool timeArrival) {
    const std::string& doc = document(1);
    for (auto _ : state) {
        if (!timeArrival) state.PauseTiming();
        json::IncomingText incoming = arrive(doc);
        if (!timeArrival) state.ResumeTiming();
        auto value = json::parseConsuming(std::move(incoming));
        if (!value) state.SkipWithError(value.error().c_str());
        benchmark::DoNotOptimize(value);
        state.PauseTiming();
        value = {};
        state.ResumeTiming();
    }
    state.SetLabel("64 MiB log");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}

// As the commands read a reply: the list one process at a time from the
// runner's GrowBuffer (making the copy is not timed), the log as it arrives
// and after. Freeing what was read is not timed.
void BM_ParseReply(benchmark::State& state) {
    if (state.range(0) == 1) return readLog(state, true);
    const std::string& doc = document(0);
    for (auto _ : state) {
        state.PauseTiming();
        GrowBuffer reply(doc);
        state.ResumeTiming();
        size_t processes = 0;
        auto read = json::parseArrayLazily(
            std::move(reply), [](size_t, const json::Value&) -> std::expected<void, std::string> { return {}; },
            [&processes](json::Value&& process) {
                benchmark::DoNotOptimize(process);
                ++processes;
            });
        if (!read) state.SkipWithError(read.error().c_str());
    }
    label(state, doc);
}
BENCHMARK(BM_ParseReply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What is left to do for the log once its last byte is in: reading the text
// that its taken strings left. A fixed count of runs: each needs an
// untimed arrival a hundred times as long.
void BM_ReadArrivedLog(benchmark::State& state) { readLog(state, false); }
BENCHMARK(BM_ReadArrivedLog)->Iterations(20)->Unit(benchmark::kMillisecond);

// The writer on the same documents read into values, tab indent.
void BM_Write(benchmark::State& state) {
    const std::string& doc = document(static_cast<int>(state.range(0)));
    auto value = json::parse(doc);
    if (!value) {
        state.SkipWithError(value.error().c_str());
        return;
    }
    size_t written = 0;
    for (auto _ : state) {
        std::string text = json::write(*value, "\t");
        written += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetLabel(state.range(0) == 0 ? "20,000-process list" : "64 MiB log");
    state.SetBytesProcessed(static_cast<int64_t>(written));
}
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
