// One server command on several remotes side by side: a bounded number of
// connections at once, each remote on a thread of its own, a live line per
// remote on the terminal, and the results in the selection's order.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/runner.hpp"
#include "styling/failure.hpp"

// A remote's result while it waits for its turn to be written: called once,
// it hands the text to show under the remote's header (with `--json` the
// remote's document as JSON text on one line) to `piece`, piece by piece.
// What it holds is the reply in its compact form (the process list's values,
// not its blocks): the rendering is made only as it is written, so a run over
// many remotes holds their replies, not their renderings.
using Piece = std::function<void(std::string_view)>;
using Written = std::function<void(const Piece& piece)>;

// A result that is its text already.
Written writtenText(std::string text);

// What the command does on one remote, through a runner that shows no
// spinner; any failure it can meet comes back here, before its turn.
using RemoteWork = std::function<Result<Written>(Runner& runner, const std::string& remote)>;

struct FleetOptions {
    size_t parallel = 8;  // remotes dialled at once, at least 1
    bool json = false;    // one JSON object per line and remote, nothing else on standard output
};

// Runs `work` on every remote of `remotes` and prints the results in their
// order, then (without --json) the summary. A result is written as soon as
// those before it are, and let go; on a terminal that shows the live lines,
// the results follow the lines once all are in. A remote that failed is the
// failure of the whole, with status 1, once everything is printed.
Result<void> runOnMany(const std::vector<std::string>& remotes, const FleetOptions& options, Runner& runner,
                       const RemoteWork& work);

// The value of --parallel: a whole number of at least 1; empty means the
// default.
Result<size_t> parallelOption(const std::string& value);

