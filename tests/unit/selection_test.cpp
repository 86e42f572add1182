// Choosing remotes by the value of -r: an exact name keeps its meaning, and
// otherwise names and patterns select among the remotes, in the registry's
// order, each once. The patterns themselves have a table of their own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/selection.hpp"
#include "text/glob.hpp"

namespace {

TEST(Glob, MatchesNamesAsAShellWould) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    };
    const Case cases[] = {
        {"web", "web", true},        {"web", "web1", false},     {"*", "", true},
        {"*", "anything", true},     {"w*", "web", true},        {"w*", "api", false},
        {"*b", "web", true},         {"*e*", "web", true},       {"w*b*", "webweb", true},
        {"?", "a", true},            {"?", "", false},           {"?", "ab", false},
        {"w?b", "web", true},        {"?", "é", true},           {"w?b", "wéb", true},
        {"[ab]pi", "api", true},     {"[ab]pi", "cpi", false},   {"web[0-9]", "web7", true},
        {"web[0-9]", "webx", false}, {"web[!0-9]", "webx", true}, {"web[^0-9]", "web7", false},
        {"[]]", "]", true},          {"[!]]", "a", true},        {"[é-ê]", "ê", true},
        {"[", "[", true},            {"a[b", "a[b", true},       {"*[", "x[", true},
        {"a*b*c", "axxbyyc", true},  {"a*b*c", "axxbyy", false}, {"**", "x", true},
        {"*-prod", "eu-prod", true}, {"*-prod", "eu-prod-2", false},
    };
    for (const Case& c : cases) EXPECT_EQ(glob::matches(c.pattern, c.name), c.matches) << c.pattern << " " << c.name;
    EXPECT_FALSE(glob::isPattern("web-1.example"));
    EXPECT_TRUE(glob::isPattern("web-[12]"));
}

HostsFile registry(const std::vector<std::string>& valid, const std::vector<std::string>& hostsOnly = {}) {
    HostsFile h;
    auto& hosts = h.StoredHosts.emplace();
    auto& auth = h.StoredAuth.emplace();
    for (const std::string& name : valid) {
        hosts[name] = StoredHost{name + ":22", "u", ""};
        auth[name] = std::vector<StoredAuth>{};
    }
    for (const std::string& name : hostsOnly) hosts[name] = StoredHost{name + ":22", "u", ""};
    return h;
}

TEST(Selection, AnExactNameFirstThenNamesAndPatternsInTheRegistrysOrder) {
    const HostsFile hosts = registry({"api", "db-1", "db-2", "web", "web*", "web1", "web2"}, {"half"});
    using Names = std::vector<std::string>;
    struct Case {
        const char* value;
        Names selected;
    };
    const Case cases[] = {
        {"web", {"web"}},
        {"web*", {"web*"}},  // a remote with that very name: it alone, as today
        {"web?", {"web*", "web1", "web2"}},
        {"db-*", {"db-1", "db-2"}},
        {"web2,api", {"api", "web2"}},                 // the registry's order, not the value's
        {"web1,web[12],w*", {"web", "web*", "web1", "web2"}},  // each once
        {"*", {"api", "db-1", "db-2", "web", "web*", "web1", "web2"}},  // "half" is no remote
    };
    for (const Case& c : cases) {
        auto selected = selectRemotes(hosts, c.value);
        ASSERT_TRUE(selected.has_value()) << c.value << ": " << selected.error();
        EXPECT_EQ(*selected, c.selected) << c.value;
    }

    struct Refused {
        const char* value;
        const char* element;
    };
    const Refused refused[] = {
        {"half", "half"}, {"nope", "nope"}, {"web,nope", "nope"}, {"x*", "x*"},
        {"web,", ""},     {",web", ""},     {"", ""},             {"WEB", "WEB"},
    };
    for (const Refused& r : refused) {
        auto selected = selectRemotes(hosts, r.value);
        ASSERT_FALSE(selected.has_value()) << r.value;
        EXPECT_EQ(selected.error(), r.element) << r.value;
    }
}

}  // namespace
