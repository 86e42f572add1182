// hosts.json and its secrets: the reading rules, the exact text written, and
// round trips through a real Secret Service (the test environment's session
// bus with an unlocked gnome-keyring).
#include "registry/hostsfile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "legacy_secret.hpp"
#include "sys/keyring.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// One fatal log line: date, time, the message, one line feed.
::testing::Matcher<const std::string&> fatalLine(const std::string& messageRegex) {
    return MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " + messageRegex + "\n");
}

const char* const kEmptyRegistryText =
    "{\n"
    "\t\"KnownHosts\": null,\n"
    "\t\"StoredAuth\": null,\n"
    "\t\"StoredHosts\": null\n"
    "}";

class HostsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Death tests re-run the test in a fresh process, which must find
        // the same directory and must not inherit the parent's bus connection.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        if (const char* dir = getenv("TESK_HOSTSFILE_TEST_DIR")) {
            dir_ = dir;
        } else {
            std::string tmpl = (fs::temp_directory_path() / "tesk-hostsfile-XXXXXX").string();
            ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
            dir_ = tmpl;
            setenv("TESK_HOSTSFILE_TEST_DIR", dir_.c_str(), 1);
            owner_ = true;
        }
        path_ = (dir_ / "hosts.json").string();
        reg_ = Registry(path_);
    }
    void TearDown() override {
        if (!owner_) return;
        unsetenv("TESK_HOSTSFILE_TEST_DIR");
        fs::remove_all(dir_);
    }

    // The registry's steps as the program takes them, ending as the entry
    // does on a failure.
    void readHostsFile() {
        auto read = Registry::read(path_);
        if (!read) endWith(read.error());
        reg_ = std::move(*read);
    }
    void loadSecrets() {
        if (auto loaded = reg_.loadSecrets(); !loaded) endWith(loaded.error());
    }
    void writeHostsFile() {
        if (auto written = reg_.write(); !written) endWith(written.error());
    }

    void writeText(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
    std::string readText() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static bool haveStore() { return getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr; }
    // The registry's name in the store: its file's resolved path.
    std::string registry() const { return fs::canonical(path_).string(); }

    fs::path dir_;
    std::string path_;
    Registry reg_;
    HostsFile& hostsFile = reg_.hosts;
    bool owner_ = false;
};

// ---- Reading rules and the written text (no secrets, no store involved) ----

struct RoundTrip {
    const char* name;
    std::string in;
    std::string out;
};

class HostsFileRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(HostsFileRoundTrip, ReadsAndWritesBack) {
    auto parsed = parseHostsFile(GetParam().in);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(hostsFileText(*parsed), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HostsFileRoundTrip,
    ::testing::Values(
        RoundTrip{"EmptyObject", "{}", kEmptyRegistryText},
        RoundTrip{"Null", " \r\n null \n", kEmptyRegistryText},
        RoundTrip{"NullMembersStayAbsent", R"({"KnownHosts":null,"StoredAuth":null,"StoredHosts":null})",
                  kEmptyRegistryText},
        RoundTrip{"EmptyListAndMapsDifferFromAbsent", R"({"KnownHosts":[],"StoredAuth":{},"StoredHosts":{}})",
                  "{\n\t\"KnownHosts\": [],\n\t\"StoredAuth\": {},\n\t\"StoredHosts\": {}\n}"},
        RoundTrip{"CaseFoldedKeysAndUnknownDropped",
                  R"({"storedhosts":{"web":{"HOST":"h:22","user":"u","extra":1}},"knownHOSTS":[{"host":"h:22","keytype":"ssh-ed25519","KEY":"QUFB"}],"Whatever":[1,2]})",
                  "{\n"
                  "\t\"KnownHosts\": [\n"
                  "\t\t{\n"
                  "\t\t\t\"Host\": \"h:22\",\n"
                  "\t\t\t\"KeyType\": \"ssh-ed25519\",\n"
                  "\t\t\t\"Key\": \"QUFB\"\n"
                  "\t\t}\n"
                  "\t],\n"
                  "\t\"StoredAuth\": null,\n"
                  "\t\"StoredHosts\": {\n"
                  "\t\t\"web\": {\n"
                  "\t\t\t\"Host\": \"h:22\",\n"
                  "\t\t\t\"User\": \"u\",\n"
                  "\t\t\t\"Password\": \"\"\n"
                  "\t\t}\n"
                  "\t}\n"
                  "}"},
        RoundTrip{"LaterOfTwoMatchingKeysWins",
                  R"({"StoredHosts":{"first":null},"storedHosts":{"second":{"User":"a","user":"b"}}})",
                  "{\n\t\"KnownHosts\": null,\n\t\"StoredAuth\": null,\n\t\"StoredHosts\": {\n"
                  "\t\t\"second\": {\n\t\t\t\"Host\": \"\",\n\t\t\t\"User\": \"b\",\n\t\t\t\"Password\": \"\"\n"
                  "\t\t}\n\t}\n}"},
        RoundTrip{"NullInsideMapsAndRecords",
                  R"({"StoredAuth":{"x":null,"y":[null,{"Type":"publickey","RequiresPassphrase":true,"Value":null}]},"StoredHosts":{"x":null}})",
                  "{\n"
                  "\t\"KnownHosts\": null,\n"
                  "\t\"StoredAuth\": {\n"
                  "\t\t\"x\": null,\n"
                  "\t\t\"y\": [\n"
                  "\t\t\t{\n\t\t\t\t\"Type\": \"\",\n\t\t\t\t\"Value\": \"\",\n\t\t\t\t\"RequiresPassphrase\": false\n\t\t\t},\n"
                  "\t\t\t{\n\t\t\t\t\"Type\": \"publickey\",\n\t\t\t\t\"Value\": \"\",\n"
                  "\t\t\t\t\"RequiresPassphrase\": true\n\t\t\t}\n"
                  "\t\t]\n"
                  "\t},\n"
                  "\t\"StoredHosts\": {\n"
                  "\t\t\"x\": {\n\t\t\t\"Host\": \"\",\n\t\t\t\"User\": \"\",\n\t\t\t\"Password\": \"\"\n\t\t}\n"
                  "\t}\n"
                  "}"},
        // Byte order: upper case before lower case.
        RoundTrip{"MapsInByteOrderAndEscapes",
                  R"({"StoredHosts":{"b":{},"a":{},"B":{"Host":"<h>&\n","User":"q\"\\"}}})",
                  "{\n\t\"KnownHosts\": null,\n\t\"StoredAuth\": null,\n\t\"StoredHosts\": {\n"
                  "\t\t\"B\": {\n\t\t\t\"Host\": \"\\u003ch\\u003e\\u0026\\n\",\n\t\t\t\"User\": \"q\\\"\\\\\",\n"
                  "\t\t\t\"Password\": \"\"\n\t\t},\n"
                  "\t\t\"a\": {\n\t\t\t\"Host\": \"\",\n\t\t\t\"User\": \"\",\n\t\t\t\"Password\": \"\"\n\t\t},\n"
                  "\t\t\"b\": {\n\t\t\t\"Host\": \"\",\n\t\t\t\"User\": \"\",\n\t\t\t\"Password\": \"\"\n\t\t}\n"
                  "\t}\n}"},
        // Secrets never reach the text; other methods' values do.
        RoundTrip{"SecretsBlanked",
                  R"({"StoredAuth":{"r":[{"Type":"password","Value":"pw"},{"Type":"other","Value":"kept"}]},"StoredHosts":{"r":{"Password":"sudo"}}})",
                  "{\n\t\"KnownHosts\": null,\n\t\"StoredAuth\": {\n\t\t\"r\": [\n"
                  "\t\t\t{\n\t\t\t\t\"Type\": \"password\",\n\t\t\t\t\"Value\": \"\",\n"
                  "\t\t\t\t\"RequiresPassphrase\": false\n\t\t\t},\n"
                  "\t\t\t{\n\t\t\t\t\"Type\": \"other\",\n\t\t\t\t\"Value\": \"kept\",\n"
                  "\t\t\t\t\"RequiresPassphrase\": false\n\t\t\t}\n"
                  "\t\t]\n\t},\n\t\"StoredHosts\": {\n"
                  "\t\t\"r\": {\n\t\t\t\"Host\": \"\",\n\t\t\t\"User\": \"\",\n\t\t\t\"Password\": \"\"\n\t\t}\n"
                  "\t}\n}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostsFileParse, KeepsDuplicateKnownHostsInOrderAndSecretsInMemory) {
    auto parsed = parseHostsFile(
        R"({"KnownHosts":[{"Host":"h:1","Key":"A"},{"Host":"h:1","Key":"B"}],)"
        R"("StoredAuth":{"r":[{"Type":"password","Value":"pw"}]},"StoredHosts":{"r":{"Password":"sudo"}}})");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->KnownHosts->size(), 2u);
    EXPECT_EQ((*parsed->KnownHosts)[0].Key, "A");
    EXPECT_EQ((*parsed->KnownHosts)[1].Key, "B");
    EXPECT_EQ((*(*parsed->StoredAuth)["r"])[0].Value, "pw");
    EXPECT_EQ((*parsed->StoredHosts)["r"].Password, "sudo");
}

struct BadText {
    const char* name;
    std::string text;
    std::string error;  // a part of the expected description
};

class HostsFileBadText : public ::testing::TestWithParam<BadText> {};

TEST_P(HostsFileBadText, IsRejectedWithTheReadersDescription) {
    auto parsed = parseHostsFile(GetParam().text);
    ASSERT_FALSE(parsed);
    EXPECT_THAT(parsed.error(), ::testing::HasSubstr(GetParam().error));
    EXPECT_EQ(parsed.error().find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, HostsFileBadText,
    ::testing::Values(
        BadText{"TopLevelArray", "[]", "json: cannot unmarshal array into value of type HostsFile"},
        BadText{"TopLevelText", "\"x\"", "cannot unmarshal string into value of type HostsFile"},
        BadText{"Empty", "", "unexpected end of JSON input"},
        BadText{"ByteOrderMark", "\xEF\xBB\xBF{}", "byte-order mark"},
        BadText{"Truncated", R"({"StoredHosts":{"a":{"Host":"h)", ""},
        BadText{"TrailingText", "{} {}", ""},
        BadText{"InvalidUtf8", "{\"StoredHosts\":{\"\xC3\x28\":{}}}", "UTF-8"},
        BadText{"DeeplyNested", std::string(100000, '[') + std::string(100000, ']'), ""},
        BadText{"NumberForList", R"({"KnownHosts":1})",
                "json: cannot unmarshal number into field KnownHosts of type list"},
        BadText{"ObjectForList", R"({"knownhosts":{}})", "cannot unmarshal object into field KnownHosts of type list"},
        BadText{"ListForMap", R"({"StoredHosts":[]})", "cannot unmarshal array into field StoredHosts of type map"},
        BadText{"TextForRecord", R"({"StoredHosts":{"w":"x"}})",
                "cannot unmarshal string into field StoredHosts[\"w\"] of type StoredHost"},
        BadText{"NumberForText", R"({"StoredHosts":{"w":{"User":5}}})",
                "cannot unmarshal number into field StoredHosts[\"w\"].User of type text"},
        BadText{"TextForBoolean", R"({"StoredAuth":{"w":[{"RequiresPassphrase":"yes"}]}})",
                "cannot unmarshal string into field StoredAuth[\"w\"][0].RequiresPassphrase of type boolean"},
        BadText{"ObjectForMethodList", R"({"StoredAuth":{"w":{}}})",
                "cannot unmarshal object into field StoredAuth[\"w\"] of type list"},
        BadText{"BooleanForKnownHost", R"({"KnownHosts":[true]})",
                "cannot unmarshal boolean into field KnownHosts[0] of type KnownHost"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Merging one process's changes onto the registry as it is now ---------

HostsFile remotes(std::initializer_list<std::pair<std::string, std::pair<StoredHost, std::vector<StoredAuth>>>> list) {
    HostsFile h;
    h.StoredHosts.emplace();
    h.StoredAuth.emplace();
    for (const auto& [name, remote] : list) {
        (*h.StoredHosts)[name] = remote.first;
        (*h.StoredAuth)[name] = remote.second;
    }
    return h;
}

// A remote is one unit: whatever this process did to a name (set, replace,
// remove) reaches both maps and the secrets in them, over whatever another
// process did to that name; names this process left alone stay as the other
// left them ("db" in every case).
TEST(HostsFileMerge, ARemoteIsOneUnitAndTheLaterWriteWins) {
    const std::pair<StoredHost, std::vector<StoredAuth>> web{{"web:22", "u", "web-sudo"}, {{"password", "web-pw"}}},
        webMoved{{"moved:22", "u", "web-sudo"}, {{"password", "web-pw"}}},
        webTheirs{{"theirs:22", "t", "t-sudo"}, {{"password", "t-pw"}, {"publickey", ""}}},
        webMine{{"mine:22", "m", "m-sudo"}, {{"publickey", "", true}}},
        db{{"db:22", "u", "db-sudo"}, {}}, dbTheirs{{"db2:22", "t", "db-new"}, {{"keyboard-interactive", ""}}};
    struct Case {
        const char* name;
        HostsFile before, now, after, expected;
    };
    const Case cases[] = {
        // Only the address changed here: the methods, equal to what was
        // loaded, still come back with it.
        {"edited here, removed there", remotes({{"web", web}, {"db", db}}), remotes({{"db", dbTheirs}}),
         remotes({{"web", webMoved}, {"db", db}}), remotes({{"web", webMoved}, {"db", dbTheirs}})},
        {"removed here, edited there", remotes({{"web", web}, {"db", db}}),
         remotes({{"web", webTheirs}, {"db", dbTheirs}}), remotes({{"db", db}}), remotes({{"db", dbTheirs}})},
        {"added in both", remotes({{"db", db}}), remotes({{"web", webTheirs}, {"db", dbTheirs}}),
         remotes({{"web", webMine}, {"db", db}}), remotes({{"web", webMine}, {"db", dbTheirs}})},
        {"edited in both", remotes({{"web", web}, {"db", db}}), remotes({{"web", webTheirs}, {"db", dbTheirs}}),
         remotes({{"web", webMine}, {"db", db}}), remotes({{"web", webMine}, {"db", dbTheirs}})},
        {"left alone here", remotes({{"web", web}, {"db", db}}), remotes({{"web", webTheirs}, {"db", dbTheirs}}),
         remotes({{"web", web}, {"db", db}}), remotes({{"web", webTheirs}, {"db", dbTheirs}})},
        {"the first add, onto a file without maps", HostsFile{}, HostsFile{}, remotes({{"web", webMine}}),
         remotes({{"web", webMine}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostsFile now = c.now;
        mergeChanges(now, c.before, c.after);
        EXPECT_EQ(hostsFileText(now), hostsFileText(c.expected));
        EXPECT_TRUE(now == c.expected) << "the secrets differ";
    }
}

// The keys of one address are one unit too: an accepted key replaces every
// earlier key of its address, including one that another process recorded
// meanwhile, and a dropped key never comes back from the re-read; keys of
// other addresses stay where they are.
TEST(HostsFileMerge, AnAcceptedKeyReplacesItsAddresssKeys) {
    auto key = [](std::string host, std::string blob) { return KnownHost{std::move(host), "ssh-ed25519", std::move(blob)}; };
    using List = std::optional<std::vector<KnownHost>>;
    const KnownHost old = key("h:22", "OLD"), fresh = key("h:22", "NEW"), x = key("x:22", "X"),
                    y = key("y:22", "Y");
    struct Case {
        const char* name;
        List before, now, after, expected;
    };
    const Case cases[] = {
        {"rotated, file unchanged", List{{old, x}}, List{{old, x}}, List{{x, fresh}}, List{{x, fresh}}},
        {"rotated, another address added there", List{{old, x}}, List{{old, x, y}}, List{{x, fresh}},
         List{{x, y, fresh}}},
        {"rotated, another key for the address added there", List{{old, x}}, List{{old, x, key("h:22", "OTHER")}},
         List{{x, fresh}}, List{{x, fresh}}},
        {"rotated, the old key there twice", List{{old}}, List{{old, x, old}}, List{{fresh}}, List{{x, fresh}}},
        {"first key of the address", List{{x}}, List{{x, y}}, List{{x, fresh}}, List{{x, y, fresh}}},
        {"first key, no list anywhere", List{}, List{}, List{{fresh}}, List{{fresh}}},
        {"left alone here, rotated there", List{{old, x}}, List{{x, fresh}}, List{{old, x}}, List{{x, fresh}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostsFile now, before, after, expected;
        now.KnownHosts = c.now;
        before.KnownHosts = c.before;
        after.KnownHosts = c.after;
        expected.KnownHosts = c.expected;
        mergeChanges(now, before, after);
        EXPECT_EQ(hostsFileText(now), hostsFileText(expected));
    }
}

// ---- readHostsFile / writeHostsFile on a real file -------------------------

TEST_F(HostsFileTest, FailuresAtStartAreOneFatalLineAndTouchNothing) {
    struct Case {
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"[]", "json: cannot unmarshal array into value of type HostsFile"},
        {"", "unexpected end of JSON input"},
        {"\xEF\xBB\xBF{}", ".*byte-order mark.*"},
        {R"({"KnownHosts":{"a":1}})", "json: cannot unmarshal object into field KnownHosts of type list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        writeText(c.text);
        EXPECT_EXIT(readHostsFile(), ::testing::ExitedWithCode(1), fatalLine(c.message));
        EXPECT_EQ(readText(), c.text);
    }
    fs::remove(path_);
    EXPECT_EXIT(readHostsFile(), ::testing::ExitedWithCode(1),
                fatalLine("open " + path_ + ": no such file or directory"));
}

TEST_F(HostsFileTest, OnlyTheSecretsNeedTheStore) {
    // With no session bus at all: reading the file never asks the store, and
    // loading the secrets asks it only when the file leaves one empty.
    auto withoutBus = []() {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("DISPLAY");
        setenv("XDG_RUNTIME_DIR", "/nonexistent-tesk-test", 1);
    };
    writeText(R"({"KnownHosts":[],"StoredAuth":{"r":[{"Type":"password","Value":"ap"},{"Type":"publickey"}]},)"
              R"("StoredHosts":{"r":{"Host":"h:22","User":"u","Password":"sp"}}})");
    EXPECT_EXIT(
        {
            withoutBus();
            readHostsFile();
            loadSecrets();
            bool ok = (*hostsFile.StoredHosts)["r"].Password == "sp" &&
                      (*(*hostsFile.StoredAuth)["r"])[0].Value == "ap";
            std::_Exit(ok ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");

    // An empty sudo password may live in the store: the file is still read,
    // and only loading the secrets is fatal, with the store's own description.
    writeText(R"({"StoredAuth":{"r":[]},"StoredHosts":{"r":{"Host":"h:22","User":"u"}}})");
    EXPECT_EXIT(
        {
            withoutBus();
            readHostsFile();
            if ((*hostsFile.StoredHosts)["r"].User != "u") std::_Exit(2);
            loadSecrets();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), fatalLine(".+"));
}

TEST_F(HostsFileTest, WritesTheEmptyRegistryOwnerOnly) {
    if (!haveStore()) GTEST_SKIP() << "no session bus with a Secret Service";
    writeText("{}");
    ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
    readHostsFile();
    writeHostsFile();
    EXPECT_EQ(readText(), kEmptyRegistryText);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(HostsFileTest, SecretsMoveToTheStoreAndComeBack) {
    if (!haveStore()) GTEST_SKIP() << "no session bus with a Secret Service";
    writeText(R"({"StoredAuth":{"web":[{"Type":"publickey"},{"Type":"password","Value":"method pw <&>"}]},)"
              R"("StoredHosts":{"web":{"Host":"h:22","User":"u","Password":"sudo pw"}}})");
    readHostsFile();
    loadSecrets();
    writeHostsFile();

    // The file no longer holds them; the store does, under remote and place.
    std::string text = readText();
    EXPECT_EQ(text.find("pw"), std::string::npos) << text;
    auto stored = keyring::loadAll(registry());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->own.at({"web", "sudo"}), "sudo pw");
    EXPECT_EQ(stored->own.at({"web", "auth:1"}), "method pw <&>");

    // A fresh read fills the empty texts of the file from the store.
    hostsFile = HostsFile{};
    readHostsFile();
    loadSecrets();
    EXPECT_EQ((*hostsFile.StoredHosts)["web"].Password, "sudo pw");
    EXPECT_EQ((*(*hostsFile.StoredAuth)["web"])[1].Value, "method pw <&>");
    EXPECT_EQ((*(*hostsFile.StoredAuth)["web"])[0].Value, "");

    // A value in the file wins over the stored one and replaces it (the
    // empty password of "other" makes the store be read).
    writeText(R"({"StoredAuth":{"web":[]},"StoredHosts":{"web":{"Password":"new"},"other":{}}})");
    hostsFile = HostsFile{};
    readHostsFile();
    loadSecrets();
    EXPECT_EQ((*hostsFile.StoredHosts)["web"].Password, "new");
    writeHostsFile();
    stored = keyring::loadAll(registry());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->own.at({"web", "sudo"}), "new");

    hostsFile = HostsFile{};
    writeHostsFile();
}

TEST_F(HostsFileTest, StaleSecretsLeaveTheStore) {
    if (!haveStore()) GTEST_SKIP() << "no session bus with a Secret Service";
    auto methods = [](std::vector<std::string> types) {
        std::vector<StoredAuth> out;
        for (auto& t : types) out.push_back({t, t == "password" ? "m-" + std::to_string(out.size()) : "", false});
        return out;
    };
    hostsFile.StoredAuth.emplace();
    hostsFile.StoredHosts.emplace();
    (*hostsFile.StoredAuth)["keep"] = methods({"publickey", "password"});
    (*hostsFile.StoredAuth)["shrink"] = methods({"password", "keyboard-interactive", "password"});
    (*hostsFile.StoredAuth)["gone"] = methods({"password"});
    (*hostsFile.StoredHosts)["keep"] = {"k:22", "u", "k-sudo"};
    (*hostsFile.StoredHosts)["shrink"] = {"s:22", "u", "s-sudo"};
    (*hostsFile.StoredHosts)["gone"] = {"g:22", "u", "g-sudo"};
    writeHostsFile();
    auto keys = keyring::listAll(registry());
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_EQ(keys->size(), 7u);

    // A removed remote, a shorter list that lost its last password method,
    // and a sudo password emptied by the user.
    hostsFile.StoredAuth->erase("gone");
    hostsFile.StoredHosts->erase("gone");
    (*hostsFile.StoredAuth)["shrink"] = methods({"password", "keyboard-interactive"});
    (*hostsFile.StoredHosts)["shrink"].Password = "";
    writeHostsFile();

    auto stored = keyring::loadAll(registry());
    ASSERT_TRUE(stored) << stored.error();
    std::map<keyring::Key, std::string> got(stored->own.begin(), stored->own.end());
    std::map<keyring::Key, std::string> want{
        {{"keep", "auth:1"}, "m-1"},
        {{"keep", "sudo"}, "k-sudo"},
        {{"shrink", "auth:0"}, "m-0"},
    };
    EXPECT_EQ(got, want);

    // The emptied password stays empty at the next start.
    hostsFile = HostsFile{};
    readHostsFile();
    loadSecrets();
    EXPECT_EQ((*hostsFile.StoredHosts)["shrink"].Password, "");

    // Removing the last remote leaves present, empty maps and an empty store.
    hostsFile.StoredAuth->clear();
    hostsFile.StoredHosts->clear();
    writeHostsFile();
    EXPECT_EQ(readText(), "{\n\t\"KnownHosts\": null,\n\t\"StoredAuth\": {},\n\t\"StoredHosts\": {}\n}");
    keys = keyring::listAll(registry());
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_TRUE(keys->empty());
}

TEST_F(HostsFileTest, LegacySecretsAreAFallbackThatIsNeverRemoved) {
    if (!haveStore()) GTEST_SKIP() << "no session bus with a Secret Service";
    // Legacy entries are shared by every registry on the bus: names of our own.
    const std::string r = "legacy-" + std::to_string(getpid());
    const std::string gone = r + "-gone";
    ASSERT_TRUE(legacy::store(r, "sudo", "old sudo"));
    ASSERT_TRUE(legacy::store(r, "auth:0", "old method"));
    ASSERT_TRUE(legacy::store(gone, "sudo", "gone's"));
    writeText(R"({"StoredAuth":{")" + r + R"(":[{"Type":"password"}]},"StoredHosts":{")" + r + R"(":{"Host":"h:22"}}})");
    ASSERT_TRUE(keyring::store(registry(), r, "sudo", "own sudo"));

    // Own entry first; the legacy one where there is no own one.
    readHostsFile();
    loadSecrets();
    EXPECT_EQ((*hostsFile.StoredHosts)[r].Password, "own sudo");
    EXPECT_EQ((*(*hostsFile.StoredAuth)[r])[0].Value, "old method");

    // The next write files it under this registry and deletes no legacy entry.
    writeHostsFile();
    auto stored = keyring::loadAll(registry());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->own.at({r, "auth:0"}), "old method");
    EXPECT_EQ(legacy::lookup(r, "sudo"), "old sudo");
    EXPECT_EQ(legacy::lookup(gone, "sudo"), "gone's");

    // Emptied or removed here, a secret stays so: the legacy value does not
    // come back at the next start.
    (*(*hostsFile.StoredAuth)[r])[0].Value = "";
    writeHostsFile();
    hostsFile = HostsFile{};
    readHostsFile();
    loadSecrets();
    EXPECT_EQ((*(*hostsFile.StoredAuth)[r])[0].Value, "");
    EXPECT_EQ(legacy::lookup(r, "auth:0"), "old method");

    for (const auto& [remote, place] : {std::pair{r, "sudo"}, {r, "auth:0"}, {gone, "sudo"}})
        legacy::remove(remote, place);
    hostsFile = HostsFile{};
    writeHostsFile();
}

// What another process does between this one's start and its write, and
// what this one does meanwhile: each keeps its own changes, and for one
// remote the later write wins.
TEST_F(HostsFileTest, AWriteAppliesOnlyThisProcessesChangesOntoTheFileAsItIsNow) {
    if (!haveStore()) GTEST_SKIP() << "no session bus with a Secret Service";
    auto known = [](const std::string& host) { return KnownHost{host, "ssh-ed25519", "QUFB"}; };
    auto registryOf = [&](std::vector<std::string> names, std::vector<KnownHost> keys) {
        HostsFile h;
        h.KnownHosts = std::move(keys);
        h.StoredAuth.emplace();
        h.StoredHosts.emplace();
        for (const auto& n : names) {
            (*h.StoredAuth)[n] = std::vector<StoredAuth>{{"password", n + "-pw", false}};
            (*h.StoredHosts)[n] = StoredHost{n + ":22", "u", n + "-sudo"};
        }
        return h;
    };
    hostsFile = registryOf({"kept", "theirs-changed", "mine-changed", "both-changed", "theirs-removed",
                            "mine-removed"},
                           {known("k1")});
    writeHostsFile();
    hostsFile = HostsFile{};
    readHostsFile();
    loadSecrets();

    // The other process, as its write leaves file and store.
    HostsFile other = registryOf({"kept", "theirs-changed", "mine-changed", "both-changed", "mine-removed",
                                  "theirs-added"},
                                 {known("k1"), known("k2")});
    (*other.StoredHosts)["theirs-changed"].User = "theirs";
    (*other.StoredHosts)["both-changed"].User = "theirs";
    writeText(hostsFileText(other));
    for (const std::string n : {"theirs-changed", "theirs-added"}) {
        ASSERT_TRUE(keyring::store(registry(), n, "sudo", n + "-sudo"));
        ASSERT_TRUE(keyring::store(registry(), n, "auth:0", n + "-pw"));
    }
    ASSERT_TRUE(keyring::remove(registry(), "theirs-removed", "sudo"));
    ASSERT_TRUE(keyring::remove(registry(), "theirs-removed", "auth:0"));

    // This process, from what it loaded.
    (*hostsFile.StoredHosts)["mine-changed"].Password = "new sudo";
    (*hostsFile.StoredHosts)["both-changed"] = StoredHost{"mine:22", "mine", "mine sudo"};
    hostsFile.StoredHosts->erase("mine-removed");
    hostsFile.StoredAuth->erase("mine-removed");
    (*hostsFile.StoredHosts)["mine-added"] = StoredHost{"m:22", "u", "m-sudo"};
    (*hostsFile.StoredAuth)["mine-added"] = std::vector<StoredAuth>{{"publickey", "", false}};
    hostsFile.KnownHosts->push_back(known("k3"));
    const HostsFile mine = hostsFile;
    writeHostsFile();
    EXPECT_TRUE(hostsFile == mine) << "the process's own view changed under its callers";

    hostsFile = HostsFile{};
    readHostsFile();
    loadSecrets();
    std::vector<std::string> names;
    for (const auto& [name, host] : *hostsFile.StoredHosts) names.push_back(name + " " + host.User + " " + host.Password);
    EXPECT_THAT(names, ::testing::ElementsAre("both-changed mine mine sudo", "kept u kept-sudo",
                                              "mine-added u m-sudo", "mine-changed u new sudo",
                                              "theirs-added u theirs-added-sudo",
                                              "theirs-changed theirs theirs-changed-sudo"));
    std::vector<std::string> auth;
    for (const auto& [name, list] : *hostsFile.StoredAuth) auth.push_back(name + " " + (*list)[0].Value);
    EXPECT_THAT(auth, ::testing::ElementsAre("both-changed both-changed-pw", "kept kept-pw", "mine-added ",
                                             "mine-changed mine-changed-pw", "theirs-added theirs-added-pw",
                                             "theirs-changed theirs-changed-pw"));
    std::vector<std::string> hosts;
    for (const auto& k : *hostsFile.KnownHosts) hosts.push_back(k.Host);
    EXPECT_THAT(hosts, ::testing::ElementsAre("k1", "k2", "k3"));
    auto keys = keyring::listAll(registry());
    ASSERT_TRUE(keys) << keys.error();
    EXPECT_FALSE(keys->contains({"mine-removed", "sudo"}));
    EXPECT_TRUE(keys->contains({"theirs-added", "auth:0"}));

    hostsFile.StoredAuth->clear();
    hostsFile.StoredHosts->clear();
    writeHostsFile();
}

// The secrets are read when first needed, which may be long after the start:
// when another process changed the registry meanwhile, the records come
// again with them, so that a remote's new sudo password never goes to its
// old address.
TEST_F(HostsFileTest, SecretsComeWithTheRecordsOfTheSameMoment) {
    if (!haveStore()) GTEST_SKIP() << "no session bus with a Secret Service";
    writeText(R"({"StoredAuth":{"web":[]},"StoredHosts":{"web":{"Host":"old:22","Password":"old-sudo"}}})");
    readHostsFile();
    writeHostsFile();  // the secret to the store
    readHostsFile();

    // Another process moves the remote and gives it a new password.
    writeText(R"({"StoredAuth":{"web":[]},"StoredHosts":{"web":{"Host":"new:22","Password":""}}})");
    ASSERT_TRUE(keyring::store(registry(), "web", "sudo", "new-sudo"));

    loadSecrets();
    EXPECT_EQ((*hostsFile.StoredHosts)["web"].Host, "new:22");
    EXPECT_EQ((*hostsFile.StoredHosts)["web"].Password, "new-sudo");
    // Not a change of this process's own: the next write leaves the remote.
    writeHostsFile();
    EXPECT_THAT(readText(), ::testing::HasSubstr("\"Host\": \"new:22\""));

    hostsFile.StoredAuth->clear();
    hostsFile.StoredHosts->clear();
    writeHostsFile();
}

TEST_F(HostsFileTest, SymlinkedFileIsWrittenAtItsTargetWhichNamesTheRegistry) {
    if (!haveStore()) GTEST_SKIP() << "no session bus with a Secret Service";
    fs::create_directories(dir_ / "real");
    const fs::path target = dir_ / "real" / "hosts.json";
    std::ofstream(target) << R"({"StoredAuth":{"r":[]},"StoredHosts":{"r":{"Host":"h:22","Password":"pw"}}})";
    fs::create_symlink("real/hosts.json", path_);

    readHostsFile();
    writeHostsFile();
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_NE(readText().find("\"Password\": \"\""), std::string::npos) << readText();
    auto stored = keyring::loadAll(fs::canonical(target).string());
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->own.at({"r", "sudo"}), "pw");

    hostsFile.StoredAuth->clear();
    hostsFile.StoredHosts->clear();
    writeHostsFile();
}

TEST_F(HostsFileTest, AFailedWriteIsTheFailureAndLeavesWhatWasThere) {
    if (!haveStore()) GTEST_SKIP() << "no session bus with a Secret Service";
    // A directory in the file's place cannot be replaced by a file.
    fs::path taken = dir_ / "taken" / "hosts.json";
    fs::create_directories(taken / "inside");
    Registry elsewhere(taken.string());
    elsewhere.hosts.StoredHosts.emplace();
    auto written = elsewhere.write();
    ASSERT_FALSE(written.has_value());
    EXPECT_THAT(written.error().text, ::testing::HasSubstr(taken.string()));
    EXPECT_EXIT(endWith(written.error()), ::testing::ExitedWithCode(1), fatalLine(".*" + taken.string() + ".*"));
    EXPECT_TRUE(fs::is_directory(taken / "inside"));
    // No temp file is left behind.
    size_t entries = 0;
    for (auto& e : fs::directory_iterator(taken.parent_path())) entries += e.exists();
    EXPECT_EQ(entries, 1u);
}

}  // namespace
