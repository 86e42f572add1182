// Managing remotes through the built binary: the add form in a terminal, the
// listing, removal, and the secrets that land in the real Secret Service.
#include <sys/stat.h>

#include <regex>

#include "support/harness.hpp"

namespace {

using e2e::Key;
using e2e::Sandbox;
using e2e::storedSecret;

// One log line: local date and time, a space, the message (any non-empty
// one when `message` is empty).
::testing::AssertionResult isFatalLine(const std::string& err, const std::string& message) {
    // The [^\n]* group and the closing \n let regex_match accept exactly one complete line: a
    // second log line, or text before the timestamp, fails the whole match. The static keeps the
    // pattern from being compiled again on each call.
    static const std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ([^\n]*)\n");
    std::smatch m;
    if (!std::regex_match(err, m, line)) return ::testing::AssertionFailure() << "not one log line: " << err;
    // An empty expectation still demands something after the timestamp, so a bare "date time "
    // line fails. Otherwise the captured text must equal the message in full, not just contain it.
    if (message.empty() ? m[1].length() == 0 : m[1] != message) return ::testing::AssertionFailure() << "message " << m[1] << " is not " << message;
    return ::testing::AssertionSuccess();
}

// The last line the terminal showed that carries a date and time.
std::string fatalLineIn(const std::string& text) {
    // The terminal text also holds what the form drew, so this pattern is searched for rather than
    // matched against the whole. The closing newline is required, so a log line still being
    // written is not picked up.
    static const std::regex line("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^\n]*\n");
    std::string found;
    // Each hit overwrites the one before, which leaves the last. With no hit the result is an
    // empty string, which isFatalLine then rejects, so callers need no check of their own.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        found = it->str();
    return found;
}

// These must match the form's wording to the letter. The tests also search for them to show that a
// form did not open, and that proof holds only while the text is the one the form would show.
const char* const kTitleName = "What name would like to give this remote?";
const char* const kTitleRemove = "What remote would you like to remove?";
const char* const kMethodPassword = "What password do you want to authenticate with?";

using e2e::fillTextFields;

// GoogleTest builds a new fixture for each TEST_F, so every test has its own sandbox object. Cases
// looped over inside one test share it, and have to write the hosts file again where they need a
// known start.
class RemoteTest : public ::testing::Test {
protected:
    void SetUp() override { TESK_LOAD_TEST_ENV(env); }
    e2e::TestEnv env;
    Sandbox sb;
};

TEST_F(RemoteTest, AddStoresTheRemoteAndKeepsSecretsOutOfFileAndScreen) {
    sb.writeHostsFile("{}");
    // With standard output on a pipe, what the form draws on the terminal and what the command
    // prints as its result can be checked apart.
    auto p = sb.spawn({"remote", "add"}, {.stdoutPipe = true});
    fillTextFields(*p, "web", "example.org", "deploy", "sudo-S3cret");

    // Nothing ticked: the list refuses to be confirmed.
    p->press(Key::Enter);
    ASSERT_TRUE(p->waitFor("Select at least one authentication method. (use x)"));
    // Tick keyboard first, then password: they come back in option order.
    p->press(Key::Down);
    // The list starts on the password option, with publickey second and keyboard-interactive
    // third, so two steps down reach the last one.
    p->press(Key::Down);
    p->send("x");
    p->press(Key::Up);
    p->press(Key::Up);
    p->send("x");
    p->press(Key::Enter);
    ASSERT_TRUE(p->waitFor(kMethodPassword));
    p->send("method-P4ss");
    p->press(Key::Enter);
    // Waiting for the exit comes before the checks below, so that the output is complete and the
    // file and the store have their final contents.
    ASSERT_EQ(p->wait(), 0) << p->text();

    EXPECT_EQ(p->stdoutData(), "") << "a successful add prints nothing";
    // The raw bytes are searched, not the final screen: a secret that was drawn and then
    // overwritten would still be found here.
    EXPECT_EQ(p->raw().find("sudo-S3cret"), std::string::npos);
    EXPECT_EQ(p->raw().find("method-P4ss"), std::string::npos);
    // The comparison is exact, so it also fixes the tab indentation, the key order and the missing
    // final newline. KnownHosts is null because the starting "{}" had none, "example.org" gained
    // ":22", and both secrets leave empty strings behind.
    EXPECT_EQ(sb.readHostsFile(),
              "{\n"
              "\t\"KnownHosts\": null,\n"
              "\t\"StoredAuth\": {\n"
              "\t\t\"web\": [\n"
              "\t\t\t{\n"
              "\t\t\t\t\"Type\": \"password\",\n"
              "\t\t\t\t\"Value\": \"\",\n"
              "\t\t\t\t\"RequiresPassphrase\": false\n"
              "\t\t\t},\n"
              "\t\t\t{\n"
              "\t\t\t\t\"Type\": \"keyboard-interactive\",\n"
              "\t\t\t\t\"Value\": \"\",\n"
              "\t\t\t\t\"RequiresPassphrase\": false\n"
              "\t\t\t}\n"
              "\t\t]\n"
              "\t},\n"
              "\t\"StoredHosts\": {\n"
              "\t\t\"web\": {\n"
              "\t\t\t\"Host\": \"example.org:22\",\n"
              "\t\t\t\"User\": \"deploy\",\n"
              "\t\t\t\"Password\": \"\"\n"
              "\t\t}\n"
              "\t}\n"
              "}");
    struct stat st {};
    ASSERT_EQ(stat(sb.hostsPath().c_str(), &st), 0);
    // The mask drops the file type bits from st_mode. What remains must be read and write for the
    // owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(storedSecret(sb, "web", "sudo"), "sudo-S3cret");
    // The number in "auth:0" is the method's position in the StoredAuth list. Password is at 0
    // although it was ticked second, because the list is kept in option order.
    EXPECT_EQ(storedSecret(sb, "web", "auth:0"), "method-P4ss");

    // Editing is adding again: the whole record is replaced, a hand-set
    // passphrase flag is reset and the lost password method leaves the store.
    std::string text = sb.readHostsFile();
    // 18 is the length of "Type": "password" with its quotes, colon and space. Were the text
    // absent, find would give npos and replace would throw, so the test cannot go on with an
    // unchanged file.
    text.replace(text.find("\"Type\": \"password\""), 18, "\"Type\": \"publickey\"");
    // The first "false" belongs to the first method, the one just turned into publickey. Setting
    // it to true is what makes the false expected after the edit a proof of the reset.
    text.replace(text.find("false"), 5, "true");
    sb.writeHostsFile(text);
    auto edit = sb.spawn({"remote", "edit"});
    fillTextFields(*edit, "web", "10.0.0.5:2200", "ops", "new-sudo");
    // One step down is publickey, which asks for no password.
    edit->press(Key::Down);
    edit->send(" ");  // the space bar ticks too
    edit->press(Key::Enter);
    ASSERT_EQ(edit->wait(), 0) << edit->text();
    EXPECT_EQ(edit->text().find(kMethodPassword), std::string::npos) << "no password method, no prompt";
    EXPECT_EQ(sb.readHostsFile(),
              "{\n"
              "\t\"KnownHosts\": null,\n"
              "\t\"StoredAuth\": {\n"
              "\t\t\"web\": [\n"
              "\t\t\t{\n"
              "\t\t\t\t\"Type\": \"publickey\",\n"
              "\t\t\t\t\"Value\": \"\",\n"
              "\t\t\t\t\"RequiresPassphrase\": false\n"
              "\t\t\t}\n"
              "\t\t]\n"
              "\t},\n"
              "\t\"StoredHosts\": {\n"
              "\t\t\"web\": {\n"
              "\t\t\t\"Host\": \"10.0.0.5:2200\",\n"
              "\t\t\t\"User\": \"ops\",\n"
              "\t\t\t\"Password\": \"\"\n"
              "\t\t}\n"
              "\t}\n"
              "}");
    EXPECT_EQ(storedSecret(sb, "web", "sudo"), "new-sudo");
    // Position 0 now belongs to the publickey method, so a password left there would be filed
    // under a method it was not typed for.
    EXPECT_EQ(storedSecret(sb, "web", "auth:0"), std::nullopt);
}

TEST_F(RemoteTest, AddressesGetThePortOnlyWhenTheyHoldNoColon) {
    struct Case {
        std::string typed, stored;
    };
    // The rule looks for a colon and does not parse the address: "::1" has colons and stays
    // without a port, while the empty address has none and becomes ":22".
    for (const Case& c : {Case{"example.org", "example.org:22"}, Case{"example.org:2200", "example.org:2200"},
                          Case{"::1", "::1"}, Case{"", ":22"}}) {
        SCOPED_TRACE(c.typed);
        // Each case starts from an empty registry, here written as a JSON null, so the record
        // found below comes from this run.
        sb.writeHostsFile("null");
        auto p = sb.spawn({"remote", "add"});
        // An empty name is a name too.
        fillTextFields(*p, "", c.typed, "", "");
        p->press(Key::Down);
        p->send("x");
        p->press(Key::Enter);
        ASSERT_EQ(p->wait(), 0) << p->text();
        std::string text = sb.readHostsFile();
        // The empty name is the key "" in StoredHosts. Searching from the key through the Host
        // line ties the address to that record.
        EXPECT_NE(text.find("\t\t\"\": {\n\t\t\t\"Host\": \"" + c.stored + "\",\n"), std::string::npos) << text;
    }
}

TEST_F(RemoteTest, AbortingChangesNothing) {
    // Compact JSON with a password in the clear: a write would indent the text and move the
    // password out, so even saving the same remotes again would break the comparison below.
    const std::string before = "{\"StoredAuth\":{\"x\":[]},\"StoredHosts\":{\"x\":{\"Password\":\"in-file\"}}}";
    struct Case {
        bool reachPasswordPrompt;
        std::string message;
    };
    for (const Case& c : {Case{false, "user aborted"}, Case{true, "Failed asking for password"}}) {
        SCOPED_TRACE(c.message);
        sb.writeHostsFile(before);
        auto p = sb.spawn({"remote", "add"});
        fillTextFields(*p, "x", "h", "u", "pw");
        // Without this step the abort comes at the method list. With it, the "x" ticks password,
        // where the cursor starts, and the abort comes one prompt later with a different message.
        if (c.reachPasswordPrompt) {
            p->send("x");
            p->press(Key::Enter);
            ASSERT_TRUE(p->waitFor(kMethodPassword));
        }
        p->press(Key::CtrlC);
        ASSERT_EQ(p->wait(), 1) << p->text();
        EXPECT_TRUE(isFatalLine(fatalLineIn(p->text()), c.message)) << p->text();
        EXPECT_EQ(sb.readHostsFile(), before);
    }
}

TEST_F(RemoteTest, AnUnreachableStoreEndsEveryChangeBeforeTheForm) {
    sb.writeHostsFile(R"({"StoredAuth":{"web":[]},"StoredHosts":{"web":{"Host":"h:22","Password":"p"}}})");
    const std::string before = sb.readHostsFile();
    for (const char* verb : {"add", "edit", "remove"}) {
        SCOPED_TRACE(verb);
        // The bus address names a socket that does not exist in the sandbox, so connecting fails
        // at once with the system's "No such file or directory".
        auto p = sb.spawn({"remote", verb}, {.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sb.path("no-bus")}}});
        // No key is sent, so the process has to end by itself; a form would sit waiting for input.
        ASSERT_EQ(p->wait(), 1) << p->text();
        EXPECT_EQ(p->text().find(kTitleName), std::string::npos) << "the form was shown:\n" << p->text();
        EXPECT_EQ(p->text().find(kTitleRemove), std::string::npos) << "the form was shown:\n" << p->text();
        // The store's own words, as the write would have ended with them.
        EXPECT_TRUE(isFatalLine(fatalLineIn(p->text()), "Could not connect: No such file or directory")) << p->text();
    }
    EXPECT_EQ(sb.readHostsFile(), before);
}

// Help, the version and the list of remotes need no credential store, even
// with the registry's secrets in it (a login without a session bus, cron).
// What needs a secret still ends with the store's own line, and a broken
// file is still reported before anything else.
TEST_F(RemoteTest, OnlyWhatNeedsASecretReachesTheStore) {
    // Any write moves the secrets to the store: the remove of "gone" does.
    sb.writeHostsFile(R"({"StoredAuth":{"web":[{"Type":"password","Value":"web-pw"}],"gone":[]},)"
                      R"("StoredHosts":{"web":{"Host":"example.org:22","User":"deploy","Password":"web-sudo"},)"
                      R"("gone":{"Host":"g:22"}}})");
    auto remove = sb.spawn({"remote", "remove"});
    ASSERT_TRUE(remove->waitFor(kTitleRemove));
    remove->press(Key::Enter);  // "gone" comes first
    ASSERT_EQ(remove->wait(), 0) << remove->text();
    // The rest of the test depends on this: only when the secrets have left the file does "list -r
    // web" have to go to the store.
    ASSERT_EQ(storedSecret(sb, "web", "sudo"), "web-sudo");
    const std::string registry = sb.readHostsFile();

    struct Bus {
        const char* name;
        e2e::RunOptions options;
        std::string storeLine;  // empty: any one line
    };
    // The first case fails with a known text. The second leaves no address to try, and its wording
    // is not fixed here, so the empty storeLine accepts any single log line.
    const Bus buses[] = {
        {"a bus address that leads nowhere",
         {.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + sb.path("no-bus")}}},
         "Could not connect: No such file or directory"},
        {"no bus address and no display", {.unsetEnv = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}}, ""},
    };
    for (const Bus& bus : buses) {
        SCOPED_TRACE(bus.name);
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"--help"}, {"--version"}, {"remote", "list"}}) {
            SCOPED_TRACE(args.front());
            auto r = sb.run(args, bus.options);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_NE(r.out, "");
        }
        EXPECT_TRUE(e2e::has(sb.run({"remote", "list"}, bus.options).out, "example.org:22"));

        // Unlike the commands above, this one has to log in to "web", so it needs the stored
        // secrets and stops at the store.
        auto r = sb.run({"list", "-r", "web"}, bus.options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(isFatalLine(r.err, bus.storeLine)) << r.err;
        EXPECT_EQ(sb.readHostsFile(), registry);

        // An array is valid JSON but not a registry. Since --version succeeded above with the same
        // bus, its failure now comes from the file alone.
        sb.writeHostsFile("[]");
        r = sb.run({"--version"}, bus.options);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(isFatalLine(r.err, "json: cannot unmarshal array into value of type HostsFile")) << r.err;
        // The next bus has to start from the good registry again.
        sb.writeHostsFile(registry);
    }
}

TEST_F(RemoteTest, WithoutATerminalTheFormFailsFatally) {
    sb.writeHostsFile("{}");
    // A new session has no controlling terminal, and stdin is a pipe.
    for (const char* command : {"add", "remove"}) {
        SCOPED_TRACE(command);
        // With -w, setsid waits for the program and passes on its exit status, so the 1 checked
        // below is the binary's own.
        auto r = sb.run({"-w", sb.binary(), "remote", command}, {.program = "/usr/bin/setsid", .input = "x\n"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // The std::string makes this a comparison of text rather than of pointers. For add any
        // message will do; remove has a fixed one.
        std::string expected = command == std::string("add") ? "" : "Failed asking what remotes to remove";
        EXPECT_TRUE(isFatalLine(r.err, expected)) << r.err;
        EXPECT_EQ(sb.readHostsFile(), "{}");
    }
}

TEST_F(RemoteTest, ListShowsBlocksInMapOrder) {
    // "only-auth" is not listed; "Zed" without methods is.
    sb.writeHostsFile(
        R"({"StoredAuth":{"web":[{"Type":"publickey"}],"only-auth":[]},)"
        R"("StoredHosts":{"web":{"Host":"example.org:22","User":"deploy","Password":"p"},)"
        R"("Zed":{"Host":"[::1]:2200","User":"root","Password":"p"}}})");
    // Names sort by byte value, so the capital in "Zed" puts it before "web". Each box is sized by
    // its own longest line: "[::1]:2200" has 10 characters and gives 25 columns inside,
    // "example.org:22" has 14 and gives 29.
    const std::string plain =
        "╭─────────────────────────╮\n"
        "│ Name: Zed               │\n"
        "│ Host: [::1]:2200        │\n"
        "│ User: root              │\n"
        "╰─────────────────────────╯\n"
        "╭─────────────────────────────╮\n"
        "│ Name: web                   │\n"
        "│ Host: example.org:22        │\n"
        "│ User: deploy                │\n"
        "╰─────────────────────────────╯\n";
    auto r = sb.run({"remote", "list"}, {.env = {{"NO_COLOR", "1"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain);
    EXPECT_EQ(r.err, "");

    // Forced colour without a terminal: 16 colours; the labels' empty first
    // lines carry their own (empty) styling and their fill.
    const std::string on = "\x1b[1;36m", off = "\x1b[0m";
    // Taking out the escapes leaves exactly the plain text. In Zed's name row the pieces are 1 + 6
    // + 4 + 6 + 8 = 25 columns, so colour changes no widths.
    const std::string coloured =
        "╭─────────────────────────╮\n"
        "│ " + on + "Name: " + off + "Zed " + on + off + "      " + "        │\n"
        "│ " + on + "Host: " + off + "[::1]:2200 " + on + off + "      " + " │\n"
        "│ " + on + "User: " + off + "root" + "              │\n"
        "╰─────────────────────────╯\n"
        "╭─────────────────────────────╮\n"
        "│ " + on + "Name: " + off + "web " + on + off + "      " + "            │\n"
        "│ " + on + "Host: " + off + "example.org:22 " + on + off + "      " + " │\n"
        "│ " + on + "User: " + off + "deploy" + "                │\n"
        "╰─────────────────────────────╯\n";
    r = sb.run({"remote", "list"}, {.env = {{"CLICOLOR_FORCE", "1"}}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, coloured);

    // Listing never writes the file.
    EXPECT_NE(sb.readHostsFile().find("only-auth"), std::string::npos);

    // With no remotes there is no box, heading or notice, and the run still succeeds.
    sb.writeHostsFile("{}");
    r = sb.run({"remote", "list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(RemoteTest, RemoveDeletesTheChosenRemoteAndItsSecrets) {
    sb.writeHostsFile(
        R"({"KnownHosts":[{"Host":"b:22","KeyType":"ssh-ed25519","Key":"QUFB"}],)"
        R"("StoredAuth":{"a":[{"Type":"password","Value":"a-pw"}],"b":[{"Type":"password","Value":"b-pw"}]},)"
        R"("StoredHosts":{"a":{"Host":"a:22","Password":"a-sudo"},"b":{"Host":"b:22","Password":"b-sudo"},)"
        R"("c":{"Host":"c:22"}}})");
    // Move the secrets into the store first, as any earlier write would have.
    auto first = sb.spawn({"remote", "remove"});
    ASSERT_TRUE(first->waitFor("What remote would you like to remove?"));
    first->press(Key::Down);
    first->press(Key::Down);
    first->press(Key::Enter);  // c: a name only in StoredHosts is offered too
    ASSERT_EQ(first->wait(), 0) << first->text();
    EXPECT_EQ(storedSecret(sb, "b", "sudo"), "b-sudo");
    EXPECT_EQ(storedSecret(sb, "b", "auth:0"), "b-pw");

    // "c" is gone, so the list is now "a", "b" and one step down picks "b".
    auto p = sb.spawn({"remote", "remove"}, {.stdoutPipe = true});
    ASSERT_TRUE(p->waitFor("What remote would you like to remove?"));
    p->press(Key::Down);
    p->press(Key::Enter);
    ASSERT_EQ(p->wait(), 0) << p->text();
    EXPECT_EQ(p->stdoutData(), "");
    std::string text = sb.readHostsFile();
    // The quotes on both sides matter: the known host "b:22" stays in the file and does not match,
    // while a leftover key "b" in either map would.
    EXPECT_EQ(text.find("\"b\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"Host\": \"b:22\",\n\t\t\t\"KeyType\""), std::string::npos) << "known hosts stay";
    EXPECT_EQ(storedSecret(sb, "b", "sudo"), std::nullopt);
    EXPECT_EQ(storedSecret(sb, "b", "auth:0"), std::nullopt);
    // The neighbour's secret must survive, which shows that the removal goes by remote and does
    // not empty the store.
    EXPECT_EQ(storedSecret(sb, "a", "sudo"), "a-sudo");

    // The last one: both maps stay, empty.
    p = sb.spawn({"remote", "remove"});
    ASSERT_TRUE(p->waitFor("What remote would you like to remove?"));
    p->press(Key::Enter);
    ASSERT_EQ(p->wait(), 0) << p->text();
    // The emptied maps are written as {} and not as null, and the known host outlives the last
    // remote that used its address.
    EXPECT_EQ(sb.readHostsFile(),
              "{\n"
              "\t\"KnownHosts\": [\n"
              "\t\t{\n"
              "\t\t\t\"Host\": \"b:22\",\n"
              "\t\t\t\"KeyType\": \"ssh-ed25519\",\n"
              "\t\t\t\"Key\": \"QUFB\"\n"
              "\t\t}\n"
              "\t],\n"
              "\t\"StoredAuth\": {},\n"
              "\t\"StoredHosts\": {}\n"
              "}");
    EXPECT_EQ(storedSecret(sb, "a", "sudo"), std::nullopt);
}

TEST_F(RemoteTest, RemoveWithNothingToRemoveCanOnlyBeAborted) {
    sb.writeHostsFile("{}");
    auto p = sb.spawn({"remote", "remove"});
    ASSERT_TRUE(p->waitFor("What remote would you like to remove?"));
    // If this Enter were taken as a confirmation, the run would not end with the abort message and
    // status 1 expected below.
    p->press(Key::Enter);  // no option to confirm: the list stays
    p->press(Key::CtrlC);
    ASSERT_EQ(p->wait(), 1) << p->text();
    EXPECT_TRUE(isFatalLine(fatalLineIn(p->text()), "Failed asking what remotes to remove")) << p->text();
    EXPECT_EQ(sb.readHostsFile(), "{}");
}

}  // namespace
