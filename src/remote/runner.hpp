// How the server commands reach a remote: one command line run there, its
// standard output handed back. The entry owns the runner and hands it to the
// actions, so they run the same against SSH and against a scripted one.
// Failures are values: the caller hands them up to the entry.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "json/growbuffer.hpp"
#include "json/json.hpp"
#include "styling/failure.hpp"

class Runner {
public:
    virtual ~Runner() = default;

    // Runs `command` on `remote` and returns its standard output without the
    // first line.
    virtual Result<std::string> getOutput(const std::string& command, const std::string& remote) = 0;
    // The same under the "Contacting server..." spinner: nothing when the user
    // pressed ctrl+c, which an empty reply cannot tell apart.
    virtual Result<std::optional<std::string>> getOutputSpinUnlessInterrupted(const std::string& command,
                                                                              const std::string& remote) = 0;
    // Under the spinner, for a caller to whom an interruption is the empty
    // text.
    Result<std::string> getOutputSpin(const std::string& command, const std::string& remote) {
        auto reply = getOutputSpinUnlessInterrupted(command, remote);
        if (!reply) return std::unexpected(std::move(reply.error()));
        return std::move(*reply).value_or(std::string());
    }

    // The same reply for a command whose output may run to gigabytes: held
    // once, in the block it was received into (the JSON reply below, nothing
    // taken out of it); empty after an interruption. `reading` may have the
    // elements of an array handed out while it arrives.
    Result<GrowBuffer> getReplySpin(const std::string& command, const std::string& remote,
                                    const json::Reading& reading = {}) {
        auto reply = getJsonReplySpinUnlessInterrupted(command, remote, reading);
        if (!reply) return std::unexpected(std::move(reply.error()));
        return *reply ? std::move(**reply).takeReceived() : GrowBuffer();
    }

    // The same for a JSON reply read on the way as `reading` says (string
    // values of at least its liftStringsFrom bytes read while they arrive,
    // or an array's elements handed out; json::IncomingText),
    // so that reading it costs next to nothing once its last byte is in. The
    // SSH runner hands over the text it received into; a runner that holds
    // its replies as text copies them.
    virtual Result<std::optional<json::IncomingText>> getJsonReplySpinUnlessInterrupted(const std::string& command,
                                                                                      const std::string& remote,
                                                                                      const json::Reading& reading) {
        auto text = getOutputSpinUnlessInterrupted(command, remote);
        if (!text) return std::unexpected(std::move(text.error()));
        if (!*text) return std::nullopt;
        json::IncomingText reply(reading);
        reply.append(**text);
        return std::optional<json::IncomingText>(std::move(reply));
    }
    Result<json::IncomingText> getJsonReplySpin(const std::string& command, const std::string& remote,
                                                const json::Reading& reading) {
        auto reply = getJsonReplySpinUnlessInterrupted(command, remote, reading);
        if (!reply) return std::unexpected(std::move(reply.error()));
        // After an interruption the reply still arriving keeps the sink.
        return *reply ? std::move(**reply) : json::IncomingText(reading.liftStringsFrom);
    }

    // The JSON reply without a spinner, for a caller that shows progress
    // itself: `started` is called once the command runs on the remote (the
    // connection is up and signed in). Several remotes may be asked at once,
    // each from a thread of its own.
    virtual Result<json::IncomingText> getJsonReply(const std::string& command, const std::string& remote,
                                                    const json::Reading& reading, const std::function<void()>& started) {
        if (started) started();
        auto text = getOutput(command, remote);
        if (!text) return std::unexpected(std::move(text.error()));
        json::IncomingText reply(reading);
        reply.append(*text);
        return reply;
    }

    // While kept, the commands for `remote` share one connection instead of
    // one each; letting go closes it.
    virtual void keepConnection(const std::string& remote, bool keep) {
        (void)remote;
        (void)keep;
    }
    // Whether several remotes are being worked on at once: a question about
    // one of them then names it.
    virtual void nameRemotesInQuestions(bool name) { (void)name; }
    // Whether standard output is kept for the results alone (--json): what
    // a question's answer prints then goes to standard error.
    virtual void keepStandardOutputForResults(bool keep) { (void)keep; }
    // Bounds all the work on each remote from here on (--timeout): from its
    // dialling, through the key exchange and sign-in, to the last reply of
    // its last command, with the time the user spends answering questions
    // left out. Past `limit` the remote's call fails, saying so. Nothing:
    // no bound.
    virtual void limitEachRemote(std::optional<std::chrono::seconds> limit) { (void)limit; }

    // Keeps the connection to a remote for its scope.
    class Kept {
    public:
        Kept(Runner& runner, std::string remote) : runner_(runner), remote_(std::move(remote)) {
            runner_.keepConnection(remote_, true);
        }
        ~Kept() { runner_.keepConnection(remote_, false); }
        Kept(const Kept&) = delete;
        Kept& operator=(const Kept&) = delete;

    private:
        Runner& runner_;
        std::string remote_;
    };
};

// A runner that hands every call to another without a spinner: for work on
// one of several remotes, whose progress is shown by the caller. `started`
// is passed on to each reply.
class UnspunRunner final : public Runner {
public:
    UnspunRunner(Runner& inner, std::function<void()> started) : inner_(inner), started_(std::move(started)) {}

    Result<std::string> getOutput(const std::string& command, const std::string& remote) override {
        return inner_.getOutput(command, remote);
    }
    Result<std::optional<std::string>> getOutputSpinUnlessInterrupted(const std::string& command,
                                                                      const std::string& remote) override {
        auto reply = inner_.getJsonReply(command, remote, json::IncomingText::kNoLifting, started_);
        if (!reply) return std::unexpected(std::move(reply.error()));
        return std::optional<std::string>(reply->received());
    }
    Result<std::optional<json::IncomingText>> getJsonReplySpinUnlessInterrupted(const std::string& command,
                                                                                const std::string& remote,
                                                                                const json::Reading& reading) override {
        auto reply = inner_.getJsonReply(command, remote, reading, started_);
        if (!reply) return std::unexpected(std::move(reply.error()));
        return std::optional<json::IncomingText>(std::move(*reply));
    }
    Result<json::IncomingText> getJsonReply(const std::string& command, const std::string& remote,
                                            const json::Reading& reading, const std::function<void()>& started) override {
        return inner_.getJsonReply(command, remote, reading, started);
    }
    void keepConnection(const std::string& remote, bool keep) override { inner_.keepConnection(remote, keep); }
    void limitEachRemote(std::optional<std::chrono::seconds> limit) override { inner_.limitEachRemote(limit); }

private:
    Runner& inner_;
    std::function<void()> started_;
};
