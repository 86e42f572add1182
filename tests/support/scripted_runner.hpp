// A runner in place of SSH for the unit tests, the fuzz targets and the
// micro-benchmarks: replies come from a table, and every call is kept so a
// test can check which command lines went to which remote, and how.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "remote/runner.hpp"

class ScriptedRunner : public Runner {
public:
    struct Call {
        std::string command;
        std::string remote;
        bool spinner;
        bool operator==(const Call&) const = default;
    };

    // The reply to each command line, by the exact line.
    std::map<std::string, std::string> replies;
    // The reply to a line that is not in `replies`, when set.
    std::optional<std::string> anyReply;
    // Lines whose spinner the user interrupts with ctrl+c.
    std::vector<std::string> interrupted;
    // Lines that fail, as the SSH runner's failures do, with this failure.
    std::map<std::string, Failure> failures;
    // Remotes on which every line fails with this failure.
    std::map<std::string, Failure> failingRemotes;
    // Called for a line that has no reply, which then gets the empty text.
    std::function<void(const std::string& command)> onUnexpected;

    std::vector<Call> calls;
    // Each bound set on the runner for the work on every remote, in order.
    std::vector<std::optional<std::chrono::seconds>> limits;

    Result<std::string> getOutput(const std::string& command, const std::string& remote) override;
    Result<std::optional<std::string>> getOutputSpinUnlessInterrupted(const std::string& command,
                                                                      const std::string& remote) override;

    void limitEachRemote(std::optional<std::chrono::seconds> limit) override {
        std::lock_guard guard(*lock_);
        limits.push_back(limit);
    }

    // The command lines of `calls`, in order.
    std::vector<std::string> commands() const;

private:
    // Calls may come from several threads (several remotes at once).
    std::shared_ptr<std::mutex> lock_ = std::make_shared<std::mutex>();
    Result<std::string> answer(const std::string& command, const std::string& remote, bool spinner);
};
