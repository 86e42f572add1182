// The log document that "sudo cat" returns, read and rendered by handleLogs:
// it is refused exactly when the document breaks the reading rules
// (invalid JSON, not an object, a field of the wrong type), and otherwise the
// log is shown.
#include "agent/logs.hpp"
#include "fuzz_support.hpp"
#include "scripted_runner.hpp"

namespace {

// A field may be missing or null; otherwise it must have its JSON type.
template <class T>
bool fieldFits(const json::Object& o, std::string_view field) {
    const json::Value* v = json::findField(o, field);
    return !v || v->isNull() || std::holds_alternative<T>(v->data);
}

bool readableStep(const json::Value& step) {
    if (step.isNull()) return true;
    const json::Object* o = step.asObject();
    return o && fieldFits<std::string>(*o, "Name") && fieldFits<std::string>(*o, "Log") &&
           fieldFits<bool>(*o, "Success");
}

bool readableLog(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return false;
    if (v->isNull()) return true;
    const json::Object* o = v->asObject();
    if (!o || !fieldFits<bool>(*o, "Success") || !fieldFits<std::string>(*o, "Name") ||
        !fieldFits<json::Array>(*o, "Steps"))
        return false;
    const json::Value* steps = json::findField(*o, "Steps");
    if (const json::Array* list = steps ? steps->asArray() : nullptr)
        for (const json::Value& step : *list)
            if (!readableStep(step)) return false;
    return true;
}

const std::string kProcesses = R"([{"Env":"srv/web","LogFile":"/var/log/lumo/web's \"log\".json"}])";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ScriptedRunner runner;
    const std::string& reply = runner.anyReply.emplace(reinterpret_cast<const char*>(data), size);
    const bool readable = readableLog(reply);

    auto shown = handleLogs(kProcesses, "web", runner, "remote");
    fuzz::check(shown.has_value() == readable, readable ? "a readable log was refused" : "an unreadable log was shown");
    fuzz::check(runner.calls.size() == 1, "the log is fetched once");
    if (shown) fuzz::check(!shown->empty() && shown->find('\n') != std::string::npos, "the log view has a header line");
    else fuzz::check(!shown.error().text.empty(), "a refused log says why");
    return 0;
}
