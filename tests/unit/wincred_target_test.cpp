// The target names under which Windows Credential Manager files the secrets.
// Credential Manager compares names without regard to case, so what matters
// is that different keys never meet under case folding and that every name
// reads back as its key.
#include "sys/wincred-target.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

namespace {

using keyring::wincred::parseTarget;
using keyring::wincred::registryPrefix;
using keyring::wincred::target;
using keyring::wincred::TargetParts;

std::string folded(std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

TEST(WincredTarget, EveryKeyReadsBackAndKeepsItsPlace) {
    const std::string registry = "C:/Users/Bob/tesk/hosts.json";
    const TargetParts keys[] = {
        {registry, "prod", "sudo"},
        {registry, "Prod", "sudo"},
        {registry, "PROD", "auth:0"},
        {registry, "", "auth:12"},
        {registry, "a/b", "sudo"},
        {registry, "100%*", "sudo"},
        {registry, "prød ✅", "sudo"},
        {registry, std::string("bad\xff\xfe utf8\0nul", 15), "sudo"},
        {"C:/Users/Bob/tesk", "hosts.json/prod", "sudo"},
        {"//server/share/tesk/hosts.json", "x", "auth:1"},
    };
    std::set<std::string> seen;
    for (const auto& k : keys) {
        std::string t = target(k.registry, k.remote, k.place);
        EXPECT_TRUE(t.starts_with(registryPrefix(k.registry))) << t;
        for (unsigned char c : t) EXPECT_TRUE(c < 0x80 && !std::isupper(c)) << t;
        auto back = parseTarget(t);
        ASSERT_TRUE(back.has_value()) << t;
        EXPECT_EQ(*back, k) << t;
        EXPECT_TRUE(seen.insert(folded(t)).second) << "two keys share the name " << t;
    }
}

TEST(WincredTarget, AnotherRegistrysNamesDoNotStartWithThePrefix) {
    // One registry's path is a leading part of the other's.
    EXPECT_FALSE(target("C:/a/b/hosts.json", "r", "sudo").starts_with(registryPrefix("C:/a")));
    EXPECT_FALSE(target("C:/ab", "r", "sudo").starts_with(registryPrefix("C:/a")));
    EXPECT_TRUE(target("C:/a", "r", "sudo").starts_with(registryPrefix("C:/a")));
}

TEST(WincredTarget, ForeignNamesAreNotOurs) {
    for (const char* name : {"", "tesk", "tesk/", "tesk/a/b", "tesk/a/b/c/d", "git:https://github.com",
                             "other/a/b/c", "tesk/a/b/%zz", "tesk/a/b/%4", "TESK/a/b/c", "tesk/A/b/c",
                             "tesk/a/b/%61", "tesk/a/b/%4A"})
        EXPECT_FALSE(parseTarget(name).has_value()) << name;
}

}  // namespace
