// Test program: runs one command line on a remote of the hosts file beside
// this executable, through the runner, and writes what it returns to standard
// output as is. Lets tests reach the runner without a server command.
// Usage: run_command [--spin] <remote> <command>
#include <cstring>
#include <string>

#include "hostsfile.hpp"
#include "platform/console.hpp"
#include "ssh.hpp"
#include "styling.hpp"

int main(int argc, char** argv) {
    int first = 1;
    bool spin = false;
    if (argc > 1 && std::strcmp(argv[1], "--spin") == 0) {
        spin = true;
        ++first;
    }
    if (argc - first != 2) {
        logLine("usage: run_command [--spin] <remote> <command>");
        return 2;
    }
    readHostsFile();
    const std::string remote = argv[first], command = argv[first + 1];
    SshRunner runner;
    resultText(spin ? runner.getOutputSpin(command, remote) : runner.getOutput(command, remote));
    // As tesk itself does: after ctrl+c the interrupted action still runs, and
    // must not see the registry destroyed under it.
    console::exitNow(0);
}
