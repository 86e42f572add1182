#include "scripted_runner.hpp"

#include <algorithm>

#include "json/json.hpp"

std::string ScriptedRunner::answer(const std::string& command, const std::string& remote, bool spinner) {
    calls.push_back({command, remote, spinner});
    const std::string* reply = nullptr;
    if (auto it = replies.find(command); it != replies.end()) reply = &it->second;
    else if (anyReply) reply = &*anyReply;
    if (!reply) {
        if (onUnexpected) onUnexpected(command);
        return {};
    }
    // A reply as the SSH runner builds it: one buffer with room for the JSON
    // reader's padding, so the reader takes it where it lies.
    std::string out;
    out.reserve(reply->size() + json::parsePadding);
    out = *reply;
    return out;
}

std::string ScriptedRunner::getOutput(const std::string& command, const std::string& remote) {
    return answer(command, remote, false);
}

std::optional<std::string> ScriptedRunner::getOutputSpinUnlessInterrupted(const std::string& command,
                                                                          const std::string& remote) {
    if (std::find(interrupted.begin(), interrupted.end(), command) != interrupted.end()) {
        calls.push_back({command, remote, true});
        return std::nullopt;
    }
    return answer(command, remote, true);
}

std::vector<std::string> ScriptedRunner::commands() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.command);
    return out;
}
