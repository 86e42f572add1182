// Checks of the end-to-end harness itself, with /bin/sh standing in for tesk
// where the behaviour under test is the harness's.
#include <signal.h>
#include <stdlib.h>

#include "support/harness.hpp"

namespace {

using e2e::Key;
using e2e::PtyOptions;
using e2e::RunOptions;
using e2e::Sandbox;

// The child echoes stdin to stdout, writes a marker to stderr and exits with 5, so one run checks
// both streams and the status.
TEST(HarnessRun, SeparatesStreamsFeedsLargeStdinAndReportsStatus) {
  Sandbox sb;
  // More than a pipe buffer each way: writing stdin must not wait for the
  // child to finish reading while its stdout fills up.
  std::string input(1 << 20, 'x');
  // The explicit length 5 keeps the leading NUL byte; built from the bare literal, the string
  // would be empty.
  input += std::string("\0end\n", 5);
  auto r = sb.run({"-c", "cat; printf 'to-err' >&2; exit 5"}, {.program = "/bin/sh", .input = input});
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, "to-err");
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.signal, 0);
}

TEST(HarnessRun, StartsFromACleanEnvironmentInTheSandboxHome) {
  Sandbox sb;
  ASSERT_EQ(setenv("CI", "true", 1), 0);
  ASSERT_EQ(setenv("NO_COLOR", "1", 1), 0);
  // ${CI-unset} prints "unset" only if the variable is absent, so a variable passed on with an
  // empty value would still fail the check.
  auto r = sb.run({"-c", "echo \"$HOME|$TMPDIR|${CI-unset}|${NO_COLOR-unset}|${TERM-unset}|$EXTRA\"; pwd"},
                  {.program = "/bin/sh", .env = {{"EXTRA", "added"}}, .unsetEnv = {"TERM"}});
  unsetenv("NO_COLOR");
  EXPECT_EQ(r.out, sb.home() + "|" + sb.tmp() + "|unset|unset|unset|added\n" + sb.home() + "\n");
  EXPECT_EQ(r.status, 0);
}

TEST(HarnessRun, StdinEmptyOrClosed) {
  Sandbox sb;
  // On Linux /proc/$$/fd/0 exists only while the shell has descriptor 0 open, which tells a closed
  // stdin from one that is open and at its end, where wc counts 0.
  const std::string script =
      "if [ -e /proc/$$/fd/0 ]; then echo open; wc -c; else echo closed; fi";
  auto empty = sb.run({"-c", script}, {.program = "/bin/sh"});
  EXPECT_EQ(empty.out, "open\n0\n");
  auto closed = sb.run({"-c", script}, {.program = "/bin/sh", .closeStdin = true});
  EXPECT_EQ(closed.out, "closed\n");
}

TEST(HarnessRun, ReportsTheSignalThatEndedTheProcess) {
  Sandbox sb;
  // $$ is the shell's own process id, so the shell ends by a signal and has no exit status; run()
  // then gives -1 and the signal number.
  auto r = sb.run({"-c", "kill -TERM $$"}, {.program = "/bin/sh"});
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.signal, SIGTERM);
}

TEST(HarnessPty, TerminalSizeInputAndExitStatus) {
  Sandbox sb;
  auto p = sb.spawn({"-c",
                     "stty size; [ -t 0 ] && [ -t 1 ] && [ -t 2 ] && echo all-tty; "
                     "printf 'name? '; read n; echo \"hi $n\"; exit 4"},
                    {.program = "/bin/sh"});
  // stty prints rows before columns: spawn() without a size gives 40 rows of 100 columns.
  ASSERT_TRUE(p->waitFor("40 100"));
  ASSERT_TRUE(p->waitFor("all-tty"));
  ASSERT_TRUE(p->waitFor("name? "));
  p->send("bob");
  p->press(Key::Enter);
  ASSERT_TRUE(p->waitFor("hi bob"));
  EXPECT_EQ(p->wait(), 4);
  // The terminal turns each "\n" of the child into "\r\n"; raw() keeps that, text() drops the
  // carriage return.
  EXPECT_NE(p->raw().find("hi bob\r\n"), std::string::npos) << p->raw();
  EXPECT_EQ(p->text().find('\r'), std::string::npos);
}

TEST(HarnessPty, OutputWrittenJustBeforeExitIsKept) {
  Sandbox sb;
  auto p = sb.spawn({"-c", "seq 1 20000"}, {.program = "/bin/sh"});
  // seq writes about 109 kB, more than a terminal buffers, so wait() has to keep reading while the
  // child runs or seq would block and never exit.
  EXPECT_EQ(p->wait(), 0);
  EXPECT_TRUE(p->text().ends_with("\n19999\n20000\n")) << p->text().substr(p->text().size() - 40);
}

TEST(HarnessPty, StdoutAsPipeKeepsResultBytesApartFromPrompts) {
  Sandbox sb;
  auto p = sb.spawn({"-c",
                     "[ -t 1 ] || echo 'stdout is a pipe' >&2; "
                     "[ -t 0 ] && [ -t 2 ] && echo 'prompt> ' >&2; "
                     "printf 'result\\n'; read x; printf '%s\\n' \"$x\""},
                    {.program = "/bin/sh", .stdoutPipe = true});
  ASSERT_TRUE(p->waitFor("stdout is a pipe"));
  ASSERT_TRUE(p->waitFor("prompt> "));
  // The terminal turns "\r" into the newline that completes the read. Its echo goes to the
  // terminal, so stdoutData() holds "typed" once, from printf, and with a bare "\n" because a pipe
  // does no such translation.
  p->send("typed\r");
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->stdoutData(), "result\ntyped\n");
  EXPECT_EQ(p->text().find("result"), std::string::npos);
}

TEST(HarnessPty, CtrlCAndSignalsEndTheProcess) {
  Sandbox sb;
  struct Case {
    const char* name;
    bool key;
    // For the key case this is only the signal expected, since the terminal raises it from the key
    // press; otherwise it is also the one sent.
    int sig;
  };
  for (const Case& c : {Case{"ctrl+c key", true, SIGINT}, Case{"SIGINT", false, SIGINT},
                        Case{"SIGTERM", false, SIGTERM}}) {
    SCOPED_TRACE(c.name);
    // exec puts sleep in the shell's place, so the process that gets the signal is the spawned one
    // and its end is what termSignal() reports.
    auto p = sb.spawn({"-c", "echo ready; exec sleep 100"}, {.program = "/bin/sh"});
    ASSERT_TRUE(p->waitFor("ready"));
    if (c.key) p->press(Key::CtrlC);
    else p->sendSignal(c.sig);
    EXPECT_EQ(p->wait(), -1);
    EXPECT_EQ(p->termSignal(), c.sig);
  }
}

TEST(HarnessPty, WaitForMovesPastEachMatchAndFailsWhenTheTerminalCloses) {
  Sandbox sb;
  auto p = sb.spawn({"-c", "echo a; echo b; echo a"}, {.program = "/bin/sh"});
  EXPECT_TRUE(p->waitFor("a"));
  EXPECT_TRUE(p->waitFor("b"));
  EXPECT_TRUE(p->waitFor("a"));
  // The only "b" lies before the last match, so it is not found again, and the failure has to name
  // the closed terminal.
  auto again = p->waitFor("b");
  EXPECT_FALSE(again);
  EXPECT_NE(std::string(again.message()).find("closed without showing \"b\""), std::string::npos)
      << again.message();
  EXPECT_EQ(p->wait(), 0);
}

// Also after exit, so a test can see whether a program restored the terminal.
TEST(HarnessPty, ReportsTerminalModesWhileRunningAndAfterExit) {
  Sandbox sb;
  // Each read holds the script still, so modes() is looked at between two stty calls; the last
  // stty runs just before the exit and is checked after wait().
  auto p = sb.spawn({"-c", "stty -echo; echo quiet; read x; stty echo; echo loud; read x; stty -icanon"},
                    {.program = "/bin/sh"});
  ASSERT_TRUE(p->waitFor("quiet"));
  EXPECT_EQ(p->modes().c_lflag & ECHO, 0u);
  p->press(Key::Enter);
  ASSERT_TRUE(p->waitFor("loud"));
  EXPECT_NE(p->modes().c_lflag & ECHO, 0u);
  p->press(Key::Enter);
  EXPECT_EQ(p->wait(), 0);
  EXPECT_EQ(p->modes().c_lflag & ICANON, 0u);
}

TEST(HarnessStrip, RemovesEscapeSequencesWholeOrInPieces) {
  struct Case {
    std::string in, out;
  };
  // The cases cover colour and cursor sequences, titles and links ended by BEL or ESC backslash,
  // two-character escapes, and UTF-8 bytes that must pass unchanged. Literals such as "\x1b" "7"
  // are split because the 7 would otherwise be read as another hex digit.
  const Case cases[] = {
      {"\x1b[1;38;2;255;0;0mred\x1b[0m", "red"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"\x1b[2K\x1b[1G\x1b[?25lspin", "spin"},
      {"\x1b]0;title\x07x", "x"},
      {"\x1b]8;;http://h/\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1b(Bz\x1b" "7\x1b" "8k", "zk"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(e2e::stripEscapes(c.in), c.out);
    // Fed one byte at a time, the stripper has to remember a half-read sequence between calls, so
    // each case starts with a fresh one.
    e2e::EscapeStripper s;
    std::string piecewise;
    for (char ch : c.in) s.feed(std::string_view(&ch, 1), piecewise);
    EXPECT_EQ(piecewise, c.out);
  }
}

TEST(HarnessSandbox, RunsItsOwnCopyOfTeskWithTheHostsFileBesideIt) {
  Sandbox sb;
  EXPECT_FALSE(sb.hostsFileExists());
  // Without a hosts file even --version fails; an empty object is enough to make it work.
  auto missing = sb.run({"--version"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err, "");

  sb.writeHostsFile("{}");
  auto r = sb.run({"--version"});
  EXPECT_EQ(r.out, "tesk version 2.1.0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// The peers are reachable the way tests use them: a key login to sshd and
// the Secret Service on the private bus, both from the sandbox environment.
TEST(HarnessPeers, SshLoginAndSecretServiceWork) {
  TESK_REQUIRE_TEST_ENV(env);
  Sandbox sb;
  EXPECT_TRUE(env.hostKey("ed25519").starts_with("ssh-ed25519 AAAA")) << env.hostKey("ed25519");

  // BatchMode makes a failed login end with an error instead of a password prompt, and strict
  // checking accepts only a host key already in the known hosts file. No local shell sees the
  // command, so $HOME expands on the server.
  auto ssh = sb.run({"-p", std::to_string(env.sshPort), "-i", env.clientKey, "-o", "BatchMode=yes",
                     "-o", "IdentitiesOnly=yes", "-o", "StrictHostKeyChecking=yes", "-o",
                     "UserKnownHostsFile=" + env.knownHosts, env.sshUser + "@" + env.sshHost,
                     "id -un; echo $HOME"},
                    {.program = "/usr/bin/ssh"});
  EXPECT_EQ(ssh.out, env.sshUser + "\n" + env.userHome + "\n") << ssh.err;
  EXPECT_EQ(ssh.status, 0);

  // The sandbox directory as attribute value ties the stored secret to this sandbox, so lookup and
  // clear find this entry and not one left by another.
  const std::vector<std::string> attrs{"tesk-harness", sb.dir()};
  auto store = sb.run({"store", "--label=harness check", attrs[0], attrs[1]},
                      {.program = "/usr/bin/secret-tool", .input = "s3cret"});
  EXPECT_EQ(store.status, 0) << store.err;
  auto lookup = sb.run({"lookup", attrs[0], attrs[1]}, {.program = "/usr/bin/secret-tool"});
  EXPECT_EQ(lookup.out, "s3cret");
  EXPECT_EQ(sb.run({"clear", attrs[0], attrs[1]}, {.program = "/usr/bin/secret-tool"}).status, 0);
}

}  // namespace
