// How the server commands reach a remote: one command line run there, its
// standard output handed back. The entry owns the runner and hands it to the
// actions, so they run the same against SSH and against a scripted one.
#pragma once

#include <optional>
#include <string>

class Runner {
public:
    virtual ~Runner() = default;

    // Runs `command` on `remote` and returns its standard output without the
    // first line. Every failure ends the process.
    virtual std::string getOutput(const std::string& command, const std::string& remote) = 0;
    // The same under the "Contacting server..." spinner: nothing when the user
    // pressed ctrl+c, which an empty reply cannot tell apart.
    virtual std::optional<std::string> getOutputSpinUnlessInterrupted(const std::string& command,
                                                                      const std::string& remote) = 0;
    // Under the spinner, for a caller to whom an interruption is the empty
    // text.
    std::string getOutputSpin(const std::string& command, const std::string& remote) {
        return getOutputSpinUnlessInterrupted(command, remote).value_or(std::string());
    }
};
