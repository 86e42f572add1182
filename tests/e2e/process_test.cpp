// What the process does for itself, seen from outside: a tesk killed while
// it holds the registry's secrets leaves no core file behind.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/harness.hpp"
#include "support/scripted_server.hpp"

namespace fs = std::filesystem;
using e2e::Sandbox;
using e2e::has;

namespace {

const std::string kRemote = "process-e2e";
const std::string kSudoPassword = "sudo-secret-in-memory";

// The line of /proc/<pid>/limits that names the core file size.
std::string coreLimit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Max core file size")) return line;
    return "<none>";
}

// SIGQUIT (ctrl+\) while the spinner waits for a server that never answers:
// the process has read the sudo password by then. It is started with the
// core size limit raised to unlimited, as a shell with `ulimit -c unlimited`
// would, and this machine's core pattern writes a file named core in the
// working directory.
TEST(ProcessHardening, SigquitUnderTheSpinnerLeavesNoCore) {
    std::string pattern;
    std::ifstream("/proc/sys/kernel/core_pattern") >> pattern;
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos)
        GTEST_SKIP() << "the core pattern '" << pattern << "' writes no core file into the working directory";

    e2e::ScriptedServer silent({"ed25519"}, {"--stall-handshake", "3600"});
    Sandbox sb;
    const std::string key = e2e::scriptedPublicKey("ed25519");
    const std::string type = key.substr(0, key.find(' ')), blob = key.substr(key.find(' ') + 1);
    sb.writeHostsFile(R"({"KnownHosts":[{"Host":")" + silent.address() + R"(","KeyType":")" + type +
                      R"(","Key":")" + blob + R"("}],"StoredAuth":{")" + kRemote +
                      R"(":[{"Type":"password","Value":"pw","RequiresPassphrase":false}]},"StoredHosts":{")" +
                      kRemote + R"(":{"Host":")" + silent.address() + R"(","User":"u","Password":")" +
                      kSudoPassword + R"("}}})");

    auto p = sb.spawn({"-c", "ulimit -c unlimited && exec \"$0\" \"$@\"", sb.binary(), "list", "-r", kRemote},
                      {.program = "/bin/sh"});
    ASSERT_TRUE(p->waitFor("Contacting server..."));
    EXPECT_TRUE(has(coreLimit(p->pid()), "Max core file size        0                    0 "))
        << coreLimit(p->pid());
    p->sendSignal(SIGQUIT);
    EXPECT_EQ(p->wait(), -1) << p->text();
    EXPECT_EQ(p->termSignal(), SIGQUIT);

    std::string cores;
    for (const auto& entry : fs::directory_iterator(sb.home()))
        if (entry.path().filename().string().starts_with("core")) cores += entry.path().string() + " ";
    EXPECT_EQ(cores, "") << "a core file holds the sudo password";
}

}  // namespace
