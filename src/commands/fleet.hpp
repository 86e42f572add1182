// One server command on several remotes side by side: a bounded number of
// connections at once, each remote on a thread of its own, a live line per
// remote on the terminal, and the results in the selection's order.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "remote/runner.hpp"
#include "styling/failure.hpp"

// What the command does on one remote, through a runner that shows no
// spinner: the text to show under the remote's header, or with `--json` the
// remote's document as one line of JSON text.
using RemoteWork = std::function<Result<std::string>(Runner& runner, const std::string& remote)>;

struct FleetOptions {
    size_t parallel = 8;  // remotes dialled at once, at least 1
    bool json = false;    // one JSON object per line and remote, nothing else on standard output
};

// Runs `work` on every remote of `remotes` and prints the results in their
// order, then (without --json) the summary. A remote that failed is the
// failure of the whole, with status 1, once everything is printed.
Result<void> runOnMany(const std::vector<std::string>& remotes, const FleetOptions& options, Runner& runner,
                       const RemoteWork& work);

// The value of --parallel: a whole number of at least 1; empty means the
// default.
Result<size_t> parallelOption(const std::string& value);

// One output line of --json for a remote.
std::string jsonLine(const std::string& remote, const Result<std::string>& outcome);
