// Reading and writing JSON at the sizes the agent sends: the 20,000-process
// list (about 10 MB) and the 64 MiB log document.
#include <benchmark/benchmark.h>

#include <string>

#include "documents.hpp"
#include "platform/json.hpp"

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

constexpr size_t kPacket = 32 * 1024;

// As the commands read a reply: from the runner's GrowBuffer, the list one
// process at a time, the log with its long strings taken while it arrives.
// Making the copy and freeing what was read are not timed.
void BM_ParseReply(benchmark::State& state) {
    const std::string& doc = document(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        GrowBuffer reply(doc);
        state.ResumeTiming();
        if (state.range(0) == 0) {
            size_t processes = 0;
            auto read = json::parseArrayLazily(
                std::move(reply), [](size_t, const json::Value&) -> std::expected<void, std::string> { return {}; },
                [&processes](json::Value&& process) {
                    benchmark::DoNotOptimize(process);
                    ++processes;
                });
            if (!read) state.SkipWithError(read.error().c_str());
        } else {
            // The log as SSH hands it over, in packets of 32 KiB: the strings
            // are taken while it arrives, the rest is read after.
            json::IncomingText incoming(64 * 1024);
            const std::string_view view = reply.view();
            for (size_t at = 0; at < view.size(); at += kPacket) incoming.append(view.substr(at, kPacket));
            auto value = json::parseConsuming(std::move(incoming));
            if (!value) state.SkipWithError(value.error().c_str());
            benchmark::DoNotOptimize(value);
            state.PauseTiming();
            value = {};
            state.ResumeTiming();
        }
    }
    label(state, doc);
}
BENCHMARK(BM_ParseReply)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// What is left to do for the log once its last byte is in: reading the text
// that its taken strings left.
void BM_ReadArrivedLog(benchmark::State& state) {
    const std::string& doc = document(1);
    for (auto _ : state) {
        state.PauseTiming();
        json::IncomingText incoming(64 * 1024);
        for (size_t at = 0; at < doc.size(); at += kPacket) incoming.append(std::string_view(doc).substr(at, kPacket));
        state.ResumeTiming();
        auto value = json::parseConsuming(std::move(incoming));
        if (!value) state.SkipWithError(value.error().c_str());
        benchmark::DoNotOptimize(value);
        state.PauseTiming();
        value = {};
        state.ResumeTiming();
    }
    label(state, doc);
}
BENCHMARK(BM_ReadArrivedLog)->Unit(benchmark::kMillisecond);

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
