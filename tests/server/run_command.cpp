// Test program: runs one command line on a remote of the hosts file beside
// this executable, through the runner, and writes what it returns to standard
// output as is. Lets tests reach the runner without a server command.
// Usage: run_command [--spin] [--json N] <remote> <command>
// With --json the reply is read as JSON, its strings of N bytes or more taken
// while it arrives, and written back by the JSON writer (tab indent), or the
// reader's error as a log line.
#include <cstdlib>
#include <cstring>
#include <string>

#include "json/json.hpp"

#include "registry/hostsfile.hpp"
#include "term/console.hpp"
#include "remote/ssh.hpp"
#include "styling/styling.hpp"

int main(int argc, char** argv) {
    int first = 1;
    bool spin = false;
    if (argc > 1 && std::strcmp(argv[1], "--spin") == 0) {
        spin = true;
        ++first;
    }
    size_t liftFrom = 0;
    if (argc > first + 1 && std::strcmp(argv[first], "--json") == 0) {
        liftFrom = std::strtoull(argv[first + 1], nullptr, 10);
        first += 2;
    }
    if (argc - first != 2) {
        logLine("usage: run_command [--spin] [--json N] <remote> <command>");
        return 2;
    }
    auto registry = Registry::read();
    if (!registry) endWith(registry.error());
    const std::string remote = argv[first], command = argv[first + 1];
    SshRunner runner(*registry);
    if (liftFrom > 0) {
        auto reply = runner.getJsonReplySpin(command, remote, liftFrom);
        if (!reply) endWith(reply.error());
        auto value = json::parseConsuming(std::move(*reply));
        if (value) resultText(json::write(*value, "\t"));
        else logLine(value.error());
        console::exitNow(value ? 0 : 1);
    }
    auto output = spin ? runner.getOutputSpin(command, remote) : runner.getOutput(command, remote);
    if (!output) endWith(output.error());
    resultText(*output);
    // As tesk itself does: after ctrl+c the interrupted action still runs, and
    // must not see the registry destroyed under it.
    console::exitNow(0);
}
