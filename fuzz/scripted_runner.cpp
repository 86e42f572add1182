/*
 * Answers commands without SSH: every call lands in getOutput, which records the command in one
 * shared runner, ignores the remote and returns the scripted reply.
 */
#include "scripted_runner.hpp"

#include "ssh.hpp"

namespace fuzz {

ScriptedRunner& runner() {
    static ScriptedRunner r;
    return r;
}

}  // namespace fuzz

std::string getOutput(const std::string& command, const std::string&) {
    // The runner outlives each input, so commands pile up until a target clears them.
    fuzz::runner().commands.push_back(command);
    return fuzz::runner().reply;
}

std::string getOutputSpin(const std::string& command, const std::string& remote) { return getOutput(command, remote); }

std::optional<std::string> getOutputSpinUnlessInterrupted(const std::string& command, const std::string& remote) {
    // Always holds a value, even for an empty reply, so callers never see an interruption.
    return getOutput(command, remote);
}
