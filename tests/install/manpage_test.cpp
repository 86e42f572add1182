// The man page against the command table: every command, alias and option
// that tesk accepts has to be in tesk(1), so a command added to the table
// without a word in the page fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "scripted_runner.hpp"
#include "commands/tesk.hpp"

namespace {

std::string readPage() {
    std::ifstream in(std::string(TESK_SOURCE_DIR) + "/docs/tesk.1", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The page's words as a reader sees them: font changes and quotes gone, "\-"
// a dash, split at spaces and the punctuation of synopses ("[--help|-h]").
std::vector<std::string> words(const std::string& roff) {
    std::string plain;
    for (size_t i = 0; i < roff.size(); ++i) {
        if (roff[i] == '\\' && i + 1 < roff.size()) {
            if (roff[i + 1] == 'f' && i + 2 < roff.size()) {
                i += 2;  // \fB, \fR, \fI, \fP
                plain += ' ';
                continue;
            }
            if (roff[i + 1] == '-') {
                plain += '-';
                ++i;
                continue;
            }
        }
        plain += roff[i];
    }
    std::vector<std::string> out;
    std::string word;
    for (char c : plain) {
        if (std::string_view(" \t\n\"[]{}|,;()").find(c) != std::string_view::npos) {
            if (!word.empty()) out.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) out.push_back(word);
    // Macro names (.TP, .B) are no words of the text.
    std::erase_if(out, [](const std::string& w) { return w.starts_with('.'); });
    return out;
}

bool hasPhrase(const std::vector<std::string>& text, const std::vector<std::string>& phrase) {
    for (size_t i = 0; i + phrase.size() <= text.size(); ++i)
        if (std::equal(phrase.begin(), phrase.end(), text.begin() + static_cast<std::ptrdiff_t>(i))) return true;
    return false;
}

std::string join(const std::vector<std::string>& phrase) {
    std::string out;
    for (const auto& w : phrase) out += (out.empty() ? "" : " ") + w;
    return out;
}

class ManPage : public ::testing::Test {
protected:
    void SetUp() override {
        roff = readPage();
        ASSERT_FALSE(roff.empty()) << "no docs/tesk.1";
        text = words(roff);
    }

    // Every name and alias of `cmd` as "tesk <path>", its options as both
    // forms, then the same for its subcommands.
    void expectDocumented(const cli::Command& cmd, std::vector<std::string> path) {
        std::vector<std::string> names{cmd.name};
        names.insert(names.end(), cmd.aliases.begin(), cmd.aliases.end());
        for (const std::string& name : names) {
            std::vector<std::string> phrase = path;
            phrase.push_back(name);
            EXPECT_TRUE(hasPhrase(text, phrase)) << "the man page never names \"" << join(phrase) << "\"";
        }
        for (const cli::Flag& flag : cmd.flags) expectOption(flag.name, flag.alias, join(path) + " " + cmd.name);
        path.push_back(cmd.name);
        for (const cli::Command& sub : cmd.subcommands) expectDocumented(sub, path);
    }

    void expectOption(const std::string& name, const std::string& alias, const std::string& where) {
        const std::set<std::string> all(text.begin(), text.end());
        EXPECT_TRUE(all.contains("--" + name)) << "no --" << name << " (of " << where << ") in the man page";
        if (!alias.empty()) {
            EXPECT_TRUE(all.contains("-" + alias)) << "no -" << alias << " (of " << where << ") in the man page";
        }
    }

    std::string roff;
    std::vector<std::string> text;
};

TEST_F(ManPage, NamesEveryCommandAliasAndOptionOfTheTable) {
    Chosen chosen;
    const cli::App app = teskApp(chosen);
    ASSERT_FALSE(app.commands.empty());
    for (const cli::Command& cmd : app.commands) expectDocumented(cmd, {app.name});
    for (const cli::Flag& flag : app.flags) expectOption(flag.name, flag.alias, app.name);

    // What the parser adds to every application: the help command, and the
    // help and version options.
    EXPECT_TRUE(hasPhrase(text, {app.name, "help"}));
    EXPECT_TRUE(hasPhrase(text, {app.name, "h"}));
    expectOption("help", "h", app.name);
    expectOption("version", "v", app.name);
}

TEST_F(ManPage, HeaderCarriesTheVersionThatTeskPrints) {
    Chosen chosen;
    const cli::App app = teskApp(chosen);
    const std::string header = roff.substr(0, roff.find('\n'));
    EXPECT_TRUE(header.starts_with(".TH TESK 1 ")) << header;
    EXPECT_NE(header.find("\"" + app.name + " " + app.version + "\""), std::string::npos) << header;
    EXPECT_NE(roff.find(app.name + " version " + app.version), std::string::npos)
        << "the --version line in the page is not the one tesk prints";
}

// The check itself: a page without a command or an option does not pass.
TEST(ManPageCheck, ReadsPhrasesAndOptionsOutOfRoff) {
    const auto text = words(".TP\n.BI \"tesk logs \\-\\-remote \" name \" \\-p \" process\n"
                            ".B tesk remote\n.RB [ \\-\\-help | \\-h ]\n\\fBtesk\\fR \\fIhelp\\fP\n");
    EXPECT_TRUE(hasPhrase(text, {"tesk", "logs"}));
    EXPECT_TRUE(hasPhrase(text, {"tesk", "help"}));
    EXPECT_FALSE(hasPhrase(text, {"tesk", "remote", "add"}));
    const std::set<std::string> all(text.begin(), text.end());
    EXPECT_TRUE(all.contains("--remote") && all.contains("-p") && all.contains("--help") && all.contains("-h"));
    EXPECT_FALSE(all.contains("--process"));
}

}  // namespace
