// The authentication methods of a remote: which stored entries become which
// methods, the key file and its exits, the key path cleaning, and the
// keyboard-interactive form.
#include "registry/auth.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "term/forms.hpp"
#include "registry/records.hpp"

namespace {

namespace fs = std::filesystem;

TEST(CleanSlashPath, Cases) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"/home/u/.ssh/id_rsa", "/home/u/.ssh/id_rsa"},
             {"/home//u///.ssh/id_rsa", "/home/u/.ssh/id_rsa"},
             {"/home/u/./.ssh/./id_rsa", "/home/u/.ssh/id_rsa"},
             {"/home/u/../v/.ssh/id_rsa", "/home/v/.ssh/id_rsa"},
             {"/home/u/", "/home/u"},
             {"/../../etc", "/etc"},
             {"/..", "/"},
             {"/", "/"},
             {"//", "/"},
             {"", "."},
             {".", "."},
             {"./", "."},
             {"a/..", "."},
             {"a/../../b/./c/", "../b/c"},
             {"../../x", "../../x"},
             {"home/u//.ssh/id_rsa", "home/u/.ssh/id_rsa"},
             // A backslash is an ordinary character, never a separator.
             {"C:\\Users\\someone/.ssh/id_rsa", "C:\\Users\\someone/.ssh/id_rsa"},
             {"C:\\Users\\..\\x/./.ssh/id_rsa", "C:\\Users\\..\\x/.ssh/id_rsa"},
             {"a\\/../b", "b"},
             {"...//..a/.b", ".../..a/.b"},  // only "." and ".." are special
         }) {
        EXPECT_EQ(cleanSlashPath(c.in), c.out) << "input: " << c.in;
    }
    // What a home directory with stray separators gives for the key path.
    EXPECT_EQ(cleanSlashPath(std::string("/home/someone/") + "/.ssh/id_rsa"), "/home/someone/.ssh/id_rsa");
}

TEST(KeyFilePath, HomeRelativeOrAbsolute) {
    struct Case {
        std::string value, home, path;
    };
    for (const Case& c : std::vector<Case>{
             {"~/.ssh/id_ed25519", "/home/u", "/home/u/.ssh/id_ed25519"},
             {".ssh/id_ed25519", "/home/u", "/home/u/.ssh/id_ed25519"},  // relative: from the home too
             {"keys//./k", "/home/u/", "/home/u/keys/k"},
             {"~/../v/k", "/home/u", "/home/v/k"},
             {"", "/home/u", "/home/u"},
             {"~/", "/home/u", "/home/u"},
             // Only "~/" at the start is the home: these are names like any other.
             {"~", "/home/u", "/home/u/~"},
             {"~other/k", "/home/u", "/home/u/~other/k"},
             {"keys/~/k", "/home/u", "/home/u/keys/~/k"},
             // Absolute paths are the user's own: kept exactly.
             {"/etc/../keys//k", "/home/u", "/etc/../keys//k"},
             {"C:\\keys\\k", "C:\\Users\\me", "C:\\keys\\k"},
             {"D:/keys/k", "C:\\Users\\me", "D:/keys/k"},
             {"\\\\server\\share\\k", "C:\\Users\\me", "\\\\server\\share\\k"},
             // ...but a drive letter without a separator is not one.
             {"C:k", "/home/u", "/home/u/C:k"},
             {"~/.ssh/id_rsa", "C:\\Users\\me", "C:\\Users\\me/.ssh/id_rsa"},
         }) {
        EXPECT_EQ(keyFilePath(c.value, c.home), c.path) << "value: " << c.value << ", home: " << c.home;
    }
}

TEST(KeyFilePath, TheDefaultIsTheFirstKeyThatExists) {
    const fs::path home = fs::temp_directory_path() / ("auth_test.default." + std::to_string(::getpid()));
    fs::remove_all(home);
    fs::create_directories(home / ".ssh");
    EXPECT_EQ(defaultKeyFile(home.string()), "");
    std::ofstream(home / ".ssh" / "id_dsa") << "old";
    EXPECT_EQ(defaultKeyFile(home.string()), "");
    for (const char* name : {"id_rsa", "id_ecdsa", "id_ed25519"}) {
        std::ofstream(home / ".ssh" / name) << "key";
        EXPECT_EQ(defaultKeyFile(home.string()), std::string("~/.ssh/") + name);
    }
    fs::remove(home / ".ssh" / "id_ecdsa");
    EXPECT_EQ(defaultKeyFile(home.string()), "~/.ssh/id_ed25519");
    fs::remove(home / ".ssh" / "id_ed25519");
    EXPECT_EQ(defaultKeyFile(home.string()), "~/.ssh/id_rsa");

    // The prompt's check: only a file that can be read passes.
    EXPECT_EQ(keyFileProblem("~/.ssh/id_rsa", home.string()), "");
    EXPECT_EQ(keyFileProblem(".ssh/id_rsa", home.string()), "");
    EXPECT_EQ(keyFileProblem((home / ".ssh" / "id_rsa").string(), "/nowhere"), "");
    EXPECT_EQ(keyFileProblem("", home.string()), "Type the path of your private key file.");
    const std::string missing = keyFileProblem("~/.ssh/id_nope", home.string());
    EXPECT_TRUE(missing.starts_with("Cannot read that file: ")) << missing;
    EXPECT_NE(missing.find((home / ".ssh" / "id_nope").string()), std::string::npos) << missing;
    EXPECT_NE(keyFileProblem(".ssh", home.string()), "");  // a directory
    // Only a regular file of a key's size is read: a pipe would wait for a
    // writer for ever, a device or a huge file would be read until memory
    // runs out.
    const fs::path fifo = home / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(home / "big") << std::string((1 << 20) + 1, 'k');
    std::ofstream(home / "fits") << std::string(1 << 20, 'k');
    for (const auto& [path, problem] : std::vector<std::pair<std::string, std::string>>{
             {fifo.string(), "not a regular file"},
             {"/dev/zero", "not a regular file"},
             {(home / "big").string(), "larger than 1048576 bytes"},
             {(home / "fits").string(), ""},
         }) {
        const std::string got = keyFileProblem(path, home.string());
        if (problem.empty()) {
            EXPECT_EQ(got, "") << path;
            continue;
        }
        EXPECT_TRUE(got.starts_with("Cannot read that file: ")) << got;
        EXPECT_TRUE(got.ends_with(problem)) << got;
    }
    if (::geteuid() != 0) {  // root reads whatever the mode says
        fs::permissions(home / ".ssh" / "id_rsa", fs::perms::none);
        EXPECT_NE(keyFileProblem("~/.ssh/id_rsa", home.string()), "");
    }
    fs::remove_all(home);
}

// ---------------------------------------------------------------------------
// getAuthMethods, with HOME pointing at a temporary home.

class AuthMethods : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* h = std::getenv("HOME")) savedHome_ = h;
        home_ = fs::temp_directory_path() / ("auth_test." + std::to_string(::getpid()) + "." +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_ / ".ssh");
        ::setenv("HOME", home_.c_str(), 1);
        hosts_ = HostsFile{};
    }
    void TearDown() override {
        if (savedHome_) ::setenv("HOME", savedHome_->c_str(), 1);
        fs::remove_all(home_);
    }

    // The methods, or the end the entry makes of their failure.
    std::vector<AuthMethod> methodsOf(const std::string& remote) {
        auto methods = getAuthMethods(hosts_, remote);
        if (!methods) endWith(methods.error());
        return std::move(*methods);
    }

    void setEntries(std::vector<StoredAuth> entries, const std::string& remote = "r") {
        hosts_.StoredAuth.emplace();
        (*hosts_.StoredAuth)[remote] = std::move(entries);
    }

    // Writes a fresh key of `type` as ~/.ssh/id_rsa; returns its public type
    // and blob as the .pub file names them.
    std::pair<std::string, std::string> writeKey(const std::string& type, const std::string& passphrase = "",
                                                 const std::string& format = "openssh") {
        const fs::path file = home_ / ".ssh" / "id_rsa";
        fs::remove(file);
        fs::remove(file.string() + ".pub");
        std::string cmd = "ssh-keygen -q -t " + type + (format == "openssh" ? "" : " -m " + format) + " -C '' -N '" +
                          passphrase + "' -f '" + file.string() + "' </dev/null >/dev/null 2>&1";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream pub(file.string() + ".pub");
        std::string keyType, blob;
        pub >> keyType >> blob;
        return {keyType, blob};
    }

    fs::path home_;
    HostsFile hosts_;

private:
    std::optional<std::string> savedHome_;
};

std::vector<std::string> names(const std::vector<AuthMethod>& methods) {
    std::vector<std::string> out;
    for (const auto& m : methods) out.emplace_back(m.name());
    return out;
}

TEST_F(AuthMethods, EntriesBecomeMethodsInOrderMatchedExactly) {
    // No key file exists: a publickey entry taken by mistake would end the test.
    setEntries({{"keyboard-interactive", "", false},
                {"password", "first", false},
                {"Password", "x", false},
                {"PUBLICKEY", "", true},
                {"publickey ", "", false},
                {"Keyboard-Interactive", "", false},
                {"gssapi-with-mic", "", false},
                {"", "", false},
                {"password", "", false}});
    auto methods = methodsOf("r");
    EXPECT_EQ(names(methods), (std::vector<std::string>{"keyboard-interactive", "password", "password"}));
    ASSERT_EQ(methods.size(), 3u);
    EXPECT_EQ(methods[1].password, "first");
    EXPECT_EQ(methods[2].password, "");  // an empty stored password is sent as it is
    EXPECT_EQ(methods[0].key, nullptr);
}

TEST_F(AuthMethods, NoListMeansNoMethods) {
    EXPECT_TRUE(methodsOf("r").empty());  // no map at all
    setEntries({{"password", "pw", false}}, "other");
    EXPECT_TRUE(methodsOf("r").empty());  // not in the map
    (*hosts_.StoredAuth)["r"] = std::nullopt;
    EXPECT_TRUE(methodsOf("r").empty());  // null list
    (*hosts_.StoredAuth)["r"] = std::vector<StoredAuth>{};
    EXPECT_TRUE(methodsOf("r").empty());
    setEntries({{"Publickey", "", false}, {"KEYBOARD-INTERACTIVE", "", false}});
    EXPECT_TRUE(methodsOf("r").empty());
}

TEST_F(AuthMethods, PublicKeyOffersTheHomeKeyWhateverItsType) {
    for (const auto& [type, format] : std::vector<std::pair<std::string, std::string>>{
             {"ed25519", "openssh"}, {"ecdsa", "openssh"}, {"ecdsa", "PEM"}, {"rsa", "PEM"}, {"rsa", "PKCS8"}}) {
        auto [keyType, blob] = writeKey(type, "", format);
        setEntries({{"publickey", "", false}, {"password", "pw", false}, {"publickey", "", false}});
        auto methods = methodsOf("r");
        ASSERT_EQ(names(methods), (std::vector<std::string>{"publickey", "password", "publickey"})) << type;
        for (size_t i : {0u, 2u}) {
            ASSERT_NE(methods[i].key, nullptr);
            EXPECT_EQ(methods[i].key->typeName(), keyType) << type << " " << format;
            EXPECT_EQ(methods[i].key->base64().value_or(""), blob) << type << " " << format;
        }
    }
}

TEST_F(AuthMethods, HomeWithStraySlashesStillFindsTheKey) {
    auto [keyType, blob] = writeKey("ed25519");
    ::setenv("HOME", (home_.string() + "//./").c_str(), 1);
    setEntries({{"publickey", "", false}});
    auto methods = methodsOf("r");
    ASSERT_EQ(methods.size(), 1u);
    EXPECT_EQ(methods[0].key->base64().value_or(""), blob);
}

TEST_F(AuthMethods, AgentAndKeyFileArePublicKeyOnTheWire) {
    // The key file is found from the home, whatever its name and type; the
    // stored flag does not matter, an unencrypted key asks nothing.
    const fs::path file = home_ / "keys" / "work key";
    fs::create_directories(file.parent_path());
    std::string cmd = "ssh-keygen -q -t ed25519 -C '' -N '' -f '" + file.string() + "' </dev/null >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream pub(file.string() + ".pub");
    std::string keyType, blob;
    pub >> keyType >> blob;

    setEntries({{"agent", "", false},
                {"key-file", "~/keys/work key", false},
                {"key-file", "keys/work key", true},
                {"key-file", file.string(), false},
                {"Agent", "", false},
                {"keyfile", "keys/work key", false}});
    auto methods = methodsOf("r");
    EXPECT_EQ(names(methods), (std::vector<std::string>(4, "publickey")));
    ASSERT_EQ(methods.size(), 4u);
    EXPECT_EQ(methods[0].key, nullptr);  // the agent keeps its keys
    EXPECT_EQ(methods[0].method->type, "agent");
    for (size_t i : {1u, 2u, 3u}) {
        ASSERT_NE(methods[i].key, nullptr) << i;
        EXPECT_EQ(methods[i].method->type, "key-file");
        EXPECT_EQ(methods[i].key->base64().value_or(""), blob) << i;
    }
    // Neither kind keeps a secret in its Value.
    EXPECT_FALSE(storesSecret("agent"));
    EXPECT_FALSE(storesSecret("key-file"));
}

// The exits. Standard output is moved onto the death test's captured stderr
// (and stderr to /dev/null) where a message must go to standard output;
// standard input and the controlling terminal are taken away so that no
// prompt can read from the developer's terminal.
void detachTerminal() {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDIN_FILENO);
}
void onlyStdoutVisible() {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
}

const char* kStamp = "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

std::string regexEscape(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

using AuthMethodsDeathTest = AuthMethods;

TEST_F(AuthMethodsDeathTest, MissingKeyFileNamesTheCleanedPath) {
    ::setenv("HOME", (home_.string() + "//sub/../").c_str(), 1);
    setEntries({{"password", "pw", false}, {"publickey", "", false}});
    const std::string message = "Failed reading your ssh private key. If you know you have generated one, make sure "
                                "it's accessible at " + (home_ / ".ssh" / "id_rsa").string() + ".";
    EXPECT_EXIT(
        {
            detachTerminal();
            onlyStdoutVisible();
            methodsOf("r");
        },
        ::testing::ExitedWithCode(1), regexEscape(message));
    // Nothing on standard error, and no timestamp: it is not a log line.
    EXPECT_EXIT(
        {
            detachTerminal();
            ::dup2(::open("/dev/null", O_WRONLY), STDOUT_FILENO);
            methodsOf("r");
        },
        ::testing::ExitedWithCode(1), "^$");
}

TEST_F(AuthMethodsDeathTest, EncryptedKeyWithoutPassphraseFlagIsFatal) {
    writeKey("ed25519", "secret words");
    setEntries({{"publickey", "", false}});
    EXPECT_EXIT(
        {
            detachTerminal();
            methodsOf("r");
        },
        ::testing::ExitedWithCode(1), std::string(kStamp) + "Failed parsing private key\\.\n$");
    writeKey("rsa", "secret words", "PEM");
    EXPECT_EXIT(
        {
            detachTerminal();
            methodsOf("r");
        },
        ::testing::ExitedWithCode(1), std::string(kStamp) + "Failed parsing private key\\.\n$");
}

TEST_F(AuthMethodsDeathTest, UnparsableKeyIsFatal) {
    std::ofstream(home_ / ".ssh" / "id_rsa") << "-----BEGIN OPENSSH PRIVATE KEY-----\nnonsense\n";
    setEntries({{"publickey", "", false}});
    EXPECT_EXIT(
        {
            detachTerminal();
            methodsOf("r");
        },
        ::testing::ExitedWithCode(1), std::string(kStamp) + "Failed parsing private key\\.\n$");
}

TEST_F(AuthMethodsDeathTest, PassphrasePromptThatCannotRunIsFatal) {
    writeKey("ed25519", "secret words");
    setEntries({{"publickey", "", true}});
    EXPECT_EXIT(
        {
            detachTerminal();
            methodsOf("r");
        },
        ::testing::ExitedWithCode(1), std::string(kStamp) + "Failed asking for passphrase\n$");
}

TEST_F(AuthMethodsDeathTest, KeyFailuresComeInListOrder) {
    // The first publickey entry fails before the second is looked at.
    writeKey("ed25519", "secret words");
    setEntries({{"password", "pw", false}, {"publickey", "", false}, {"publickey", "", true}});
    EXPECT_EXIT(
        {
            detachTerminal();
            methodsOf("r");
        },
        ::testing::ExitedWithCode(1), "Failed parsing private key\\.\n$");
}

TEST_F(AuthMethodsDeathTest, KeyFileFailuresNameItsPathAndReadTheKeyForAPassphrase) {
    setEntries({{"key-file", "~/keys/../gone/id", false}});
    const std::string message = "Failed reading your ssh private key. If you know you have generated one, make sure "
                                "it's accessible at " + (home_ / "gone" / "id").string() + ".";
    EXPECT_EXIT(
        {
            detachTerminal();
            onlyStdoutVisible();
            methodsOf("r");
        },
        ::testing::ExitedWithCode(1), regexEscape(message));

    // An encrypted key asks for its passphrase although the flag is unset:
    // without a terminal, asking fails.
    writeKey("ed25519", "secret words");
    setEntries({{"key-file", ".ssh/id_rsa", false}});
    EXPECT_EXIT(
        {
            detachTerminal();
            methodsOf("r");
        },
        ::testing::ExitedWithCode(1), std::string(kStamp) + "Failed asking for passphrase\n$");
}

// ---------------------------------------------------------------------------
// The keyboard-interactive form, driven by keys.

class ScriptedIo : public forms::Io {
public:
    explicit ScriptedIo(std::string keys) { decoder_.feed(keys); }
    std::expected<terminal::Key, std::string> readKey() override {
        ++reads;
        if (auto key = decoder_.next()) return *key;
        decoder_.expire();
        if (auto key = decoder_.next()) return *key;
        return std::unexpected(std::string("out of keys"));
    }
    void show(std::vector<std::string> lines) override {
        static const std::regex sgr("\x1b\\[[0-9;?]*[a-zA-Z]");
        for (auto& line : lines) shown += std::regex_replace(line, sgr, "") + "\n";
    }
    terminal::Size size() override { return {.cols = 100, .rows = 40}; }
    style::ColorLevel colorLevel() override { return style::ColorLevel::None; }

    std::string shown;
    int reads = 0;

private:
    terminal::KeyDecoder decoder_;
};

TEST(ChallengeHandler, NoQuestionsAnswersAtOnceWithNothingShown) {
    ScriptedIo io("");
    auto answers = challengeHandler("Name", "Instruction", {}, {}, &io);
    ASSERT_TRUE(answers);
    EXPECT_TRUE(answers->empty());
    EXPECT_EQ(io.shown, "");
    EXPECT_EQ(io.reads, 0);
    // On the terminal too: no terminal is needed for an empty request.
    auto direct = challengeHandler("", "", {}, {});
    ASSERT_TRUE(direct);
    EXPECT_TRUE(direct->empty());
}

TEST(ChallengeHandler, NoteThenQuestionsAnsweredInOrder) {
    struct Case {
        std::string name, instruction, title, description;
    };
    for (const Case& c : std::vector<Case>{
             {"", "", "Authenticating via keyboard interactive",
              "You'll be asked one or more questions to authenticate yourself."},
             {"Two factors", "", "Two factors", "You'll be asked one or more questions to authenticate yourself."},
             {"", "Answer honestly.", "Authenticating via keyboard interactive", "Answer honestly."},
         }) {
        // Enter leaves the note; each answer ends with enter.
        ScriptedIo io("\rhunter2\rblue\r");
        auto answers = challengeHandler(c.name, c.instruction, {"Password: ", "Favourite colour? "}, {false, true}, &io);
        ASSERT_TRUE(answers) << answers.error();
        EXPECT_EQ(*answers, (std::vector<std::string>{"hunter2", "blue"}));
        EXPECT_NE(io.shown.find(c.title), std::string::npos) << io.shown;
        EXPECT_NE(io.shown.find(c.description), std::string::npos) << io.shown;
        EXPECT_NE(io.shown.find("Next"), std::string::npos) << io.shown;
        EXPECT_NE(io.shown.find("Password: "), std::string::npos) << io.shown;
        // Echo off is masked, echo on is shown.
        EXPECT_EQ(io.shown.find("hunter2"), std::string::npos) << io.shown;
        EXPECT_NE(io.shown.find("blue"), std::string::npos) << io.shown;
    }
}

TEST(ChallengeHandler, AbortReturnsTheFormsError) {
    for (std::string keys : {std::string("\x03"), std::string("\rhalf\x03")}) {
        ScriptedIo io(keys);
        auto answers = challengeHandler("", "", {"Password: "}, {false}, &io);
        ASSERT_FALSE(answers);
        EXPECT_EQ(answers.error(), "user aborted");
    }
}

}  // namespace
