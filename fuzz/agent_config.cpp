// The agent configuration that deploy extends: any reply is either refused
// (not JSON, not an object, no "Projects" array) or comes back with the new
// entry appended and everything else unchanged in meaning.
#include "agent/deploy.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto before = json::parse(text);
    const json::Value* projects = before && before->asObject() ? before->get("Projects") : nullptr;
    const bool extendable = projects && projects->asArray();

    json::Object fields;
    fields["Name"].data = std::string("site");
    fields["Domain"].data = std::string("example.org");
    fields["Src"].data = std::string("git@example.org:site.git");
    json::Value entry;
    entry.data = fields;

    std::string config(text);
    auto sent = addProjectEntry(config, entry);
    fuzz::check(sent.has_value() == extendable, extendable ? "a configuration with projects was refused"
                                                           : "a configuration without a projects array was extended");
    if (!sent) return 0;

    json::Value expected = *before;
    expected.asObject()->find("Projects")->second.asArray()->push_back(entry);
    fuzz::check(*sent == json::write(expected, "\t"), "re-encoded configuration is not the old one plus the entry");
    return 0;
}
