// Rendering the agent's documents once they are read: what is shown depends
// on the records alone, and goes to a sink piece by piece, so a long list or
// log streams out rather than being held whole.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "agent/agentdocs.hpp"

using Sink = std::function<void(std::string_view)>;

// One bordered block per process. The processes are used up as their blocks
// are built.
void renderList(ProcessList processes, const Sink& sink);

// The log's name, then each step's name and its log in a block.
void renderLog(logFile log, const Sink& sink);

// Prints one bordered block per process of the reply to standard output, each
// as soon as it is built, and returns the empty text; a reply that cannot be
// read is the reader's error. The reply's memory goes as it is read.
std::expected<std::string, std::string> formatList(GrowBuffer&& output);

// What the log view shows when no process has the name asked for.
std::string processNotFound();
