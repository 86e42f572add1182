// Rendering the agent's documents once they are read: what is shown depends
// on the records alone, and goes to a sink piece by piece, so a long list or
// log streams out rather than being held whole.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/agentdocs.hpp"

using Sink = std::function<void(std::string_view)>;

// One bordered block per process. The processes are used up as their blocks
// are built.
void renderList(ProcessList processes, const Sink& sink);

// The log's name, then each step's name and its log in a block.
void renderLog(logFile log, const Sink& sink);

// The blocks of a process list laid out while its reply arrives: each
// process read and its block built as soon as its last byte is in (the
// runner hands the elements over through reading()), so that once the reply
// is in only the writing is left.
class ListLayout {
public:
    ListLayout();
    json::Reading reading() const;
    // The blocks of `reply`, to `sink`: those laid out on the way when the
    // whole reply was a list whose every process read, else read and built
    // from the reply now (with the reader's errors).
    std::expected<void, std::string> render(GrowBuffer&& reply, const Sink& sink) const;
    // Whether every block was laid out on the way (once the reply is in):
    // render() then needs nothing of the reply and cannot fail.
    bool laidOut() const;

private:
    struct Blocks;
    std::shared_ptr<Blocks> blocks_;
};

// Prints one bordered block per process of the reply to standard output, each
// as soon as it is built (or the blocks `laidOut` built while it arrived),
// and returns the empty text; a reply that cannot be read is the reader's
// error. The reply's memory goes as it is read.
std::expected<std::string, std::string> formatList(GrowBuffer&& output, const ListLayout* laidOut = nullptr);

// What the log view shows when no process has the name asked for.
std::string processNotFound();
