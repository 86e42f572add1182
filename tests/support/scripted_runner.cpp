/*
 * Each call is recorded and then settled in a fixed order: an interruption, a failure set for its
 * line, a failure set for its remote, the reply for its line, the catch-all reply, and last an
 * empty text. One mutex covers the recording and the table lookup, so threads for several remotes
 * can share the runner as long as the tables stay unchanged meanwhile.
 */
#include "scripted_runner.hpp"

#include <algorithm>

#include "json/json.hpp"

Result<std::string> ScriptedRunner::answer(const std::string& command, const std::string& remote, bool spinner) {
    std::lock_guard guard(*lock_);
    calls.push_back({command, remote, spinner});
    if (auto failed = failures.find(command); failed != failures.end()) return std::unexpected(failed->second);
    if (auto failed = failingRemotes.find(remote); failed != failingRemotes.end())
        return std::unexpected(failed->second);
    const std::string* reply = nullptr;
    if (auto it = replies.find(command); it != replies.end()) reply = &it->second;
    else if (anyReply) reply = &*anyReply;
    if (!reply) {
        // The lock is still held here, so the callback must not call back into this runner.
        if (onUnexpected) onUnexpected(command);
        return std::string();
    }
    // A reply as the SSH runner builds it: one buffer with room for the JSON
    // reader's padding, so the reader takes it where it lies.
    std::string out;
    out.reserve(reply->size() + json::parsePadding);
    out = *reply;
    return out;
}

Result<std::string> ScriptedRunner::getOutput(const std::string& command, const std::string& remote) {
    return answer(command, remote, false);
}

Result<std::optional<std::string>> ScriptedRunner::getOutputSpinUnlessInterrupted(const std::string& command,
                                                                                  const std::string& remote) {
    if (std::find(interrupted.begin(), interrupted.end(), command) != interrupted.end()) {
        // Scoped to this block, because answer() takes the same non-recursive mutex.
        std::lock_guard guard(*lock_);
        calls.push_back({command, remote, true});
        return std::nullopt;
    }
    auto reply = answer(command, remote, true);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return std::optional<std::string>(std::move(*reply));
}

std::vector<std::string> ScriptedRunner::commands() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.command);
    return out;
}
