// Rendering the agent's documents: the process list as one bordered block
// per process, and the log of one process step by step.
#include "agent/format.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "styling/styling.hpp"
#include "term/terminal.hpp"

namespace {

// What one process's block shows, each field as it is shown: server text
// with its control characters made visible, so that a field cannot move the
// cursor, recolour the screen or hide what follows.
struct Shown {
    std::string name, state, port, rlsType, logFile, env, hash, branch;
};

// The members a block shows. A missing member, null, or a member of
// another JSON type than the agent documents reads as absent: the block then
// shows an empty value rather than a guess.
enum Member : size_t { Ghost, Active, State, Port, Env, Name, RlsType, LogFile, Hash, Branch, kMemberCount };
constexpr json::MemberPath kShownMembers[kMemberCount] = {
    {"Ghost"}, {"Active"}, {"State"},        {"Port"},    {"Env"},
    {"Project", "Name"},   {"RLSInfo", "Type"}, {"LogFile"}, {"Hash"}, {"Branch"},
};

// Ports are shown as whole numbers, cut toward zero. A value outside the
// 32-bit range cannot be a port, but squeezing it into range would show a
// number the agent never sent, so it is shown cut toward zero in full.
std::string portText(const double* n) {
    if (!n) return {};
    double whole = std::trunc(*n);
    if (whole >= std::numeric_limits<int32_t>::min() && whole <= std::numeric_limits<int32_t>::max())
        return std::to_string(static_cast<int32_t>(whole));
    std::string out;
    json::appendNumber(out, whole);
    return out;
}

std::string stateText(bool ghost, bool active, std::string_view state) {
    if (ghost) return " 👻";
    if (!active) return " ❌ (error)";
    // Appended piece by piece: GCC 12 sees a false overlap in "..." + string
    // (-Wrestrict).
    std::string text(" ✅ (");
    text.append(style::showControls(state)).append(")");
    return text;
}

// The fields of a block from a process's members: `flag(m)` whether member m
// is true, `text(m)` its text (empty when it is none), `port` its port.
template <class Flag, class Text>
Shown shownFrom(const Flag& flag, const Text& text, const double* port) {
    Shown shown;
    shown.state = stateText(flag(Ghost), flag(Active), text(State));
    shown.port = portText(port);
    shown.name = style::showControls(text(Name));
    shown.rlsType = style::showControls(text(RlsType));
    shown.logFile = style::showControls(text(LogFile));
    shown.env = style::showControls(text(Env));
    shown.hash = style::showControls(text(Hash));
    shown.branch = style::showControls(text(Branch));
    return shown;
}

json::Value* memberOf(json::Value& v, std::string_view key) {
    json::Object* o = v.asObject();
    auto it = o ? o->find(key) : json::Object::iterator{};
    return !o || it == o->end() ? nullptr : &it->second;
}

json::Value* memberOf(json::Value& v, const json::MemberPath& path) {
    json::Value* m = memberOf(v, path.key);
    return m && !path.inner.empty() ? memberOf(*m, path.inner) : m;
}

// The element is used up: each text is taken out of it, so a huge field is
// not held twice while it is shown.
Shown shownOf(json::Value& v) {
    auto at = [&v](Member k) { return memberOf(v, kShownMembers[k]); };
    auto flag = [&at](Member k) {
        const json::Value* m = at(k);
        const bool* b = m ? m->asBool() : nullptr;
        return b && *b;
    };
    auto text = [&at](Member k) {
        json::Value* m = at(k);
        std::string* s = m ? std::get_if<std::string>(&m->data) : nullptr;
        return s ? std::string(std::move(*s)) : std::string();
    };
    const json::Value* port = at(Port);
    return shownFrom(flag, text, port ? port->asNumber() : nullptr);
}

// The same fields picked out of an element's text where it lies, without
// reading it into a value: nothing when only the full reading takes it.
std::optional<Shown> peekShown(std::string_view element) {
    json::Scalar m[kMemberCount];
    const json::Peeked peeked = json::peekMembers(element, kShownMembers, m);
    if (peeked != json::Peeked::Object && peeked != json::Peeked::Null) return std::nullopt;
    auto flag = [&m](Member k) { return m[k].kind == json::Scalar::Kind::Bool && m[k].boolean; };
    auto text = [&m](Member k) { return m[k].kind == json::Scalar::Kind::String ? m[k].text : std::string_view(); };
    return shownFrom(flag, text, m[Port].kind == json::Scalar::Kind::Number ? &m[Port].number : nullptr);
}

// The labels of a block's lines, rendered once for each colour level.
struct Labels {
    std::string port, rlsType, logFile, env, hash, deployment;
};

const Labels& labels(style::ColorLevel level) {
    static const auto all = [] {
        std::array<Labels, 4> made;
        for (size_t i = 0; i < made.size(); ++i) {
            const auto l = static_cast<style::ColorLevel>(i);
            made[i] = Labels{style::render(listProp, l, "\nInternal Port: "), style::render(listProp, l, "\nRLS Type: "),
                             style::render(listProp, l, "\nLog file: "), style::render(listProp, l, "\nEnviroument: "),
                             style::render(listProp, l, "\nHash: "), style::render(listProp, l, "\nDeployment: ")};
        }
        return made;
    }();
    return all.at(static_cast<size_t>(level));
}

// The text of one process's block before the border, appended to `text`:
// the seven pieces joined by single spaces, as render(listStyle, {pieces...})
// would join them. The fields are used up.
void appendBlockText(Shown&& s, std::string& text) {
    const style::ColorLevel level = terminal::stdoutColorLevel();
    const Labels& label = labels(level);
    // The environment path with only its last piece, the process name,
    // highlighted.
    size_t cut = s.env.rfind('/');
    cut = cut == std::string::npos ? 0 : cut + 1;
    s.env.replace(cut, std::string::npos, style::render(linkStyle, level, std::string_view(s.env).substr(cut)));
    s.name += s.state;
    s.name += '\n';
    const std::string title = style::render(listProp, level, s.name);
    std::string().swap(s.name);

    const std::pair<std::string_view, std::string*> pieces[] = {
        {label.port, &s.port}, {label.rlsType, &s.rlsType}, {label.logFile, &s.logFile},
        {label.env, &s.env},   {label.hash, &s.hash},       {label.deployment, &s.branch},
    };
    size_t size = title.size();
    for (const auto& [l, value] : pieces) size += 1 + l.size() + value->size();
    text.reserve(text.size() + size);
    text += title;
    for (const auto& [l, value] : pieces) {
        text += ' ';
        text += l;
        text += *value;
        std::string().swap(*value);
    }
}

std::string blockText(Shown&& shown) {
    std::string text;
    appendBlockText(std::move(shown), text);
    return text;
}

// The block of one process. It goes out piece by piece as it is rendered, so
// a block with a field of a hundred megabytes is never held whole (every line
// of it is as wide as that field, its border three times as long).
void renderBlock(std::string_view text, const Sink& sink) {
    style::renderPieces(listStyle, terminal::stdoutColorLevel(), text, sink);
}

void renderProcess(json::Value& process, const Sink& sink) { renderBlock(blockText(shownOf(process)), sink); }

}  // namespace

void renderList(ProcessList processes, const Sink& sink) {
    for (json::Value& process : processes) renderProcess(process, sink);
}

void renderLog(logFile log, const Sink& sink) {
    sink(render(log.Success ? linkStyle : serror, log.Name) + "\n");
    // The lines of each step are measured on another thread while the step
    // before is written (a short one when it is needed).
    constexpr size_t kMeasuredAhead = 256 * 1024;
    auto measure = [&log](size_t i) {
        const std::string& text = log.Steps[i].Log;
        return std::async(text.size() < kMeasuredAhead ? std::launch::deferred
                                                       : std::launch::async | std::launch::deferred,
                          [&text] { return style::TextLayout::of(text); });
    };
    std::future<style::TextLayout> next;
    if (!log.Steps.empty()) next = measure(0);
    for (size_t i = 0; i < log.Steps.size(); ++i) {
        logSection& step = log.Steps[i];
        style::TextLayout lines = next.get();
        if (i + 1 < log.Steps.size()) next = measure(i + 1);
        // Appended piece by piece: GCC 12 sees a false overlap in "\n" +
        // string (-Wrestrict).
        std::string title("\n");
        title.append(render(step.Success ? linkStyle : serror, step.Name)).append("\n");
        sink(title);
        // Grey inside the block, both rendered in one pass.
        style::render(listStyle, greyedOut, terminal::stdoutColorLevel(), step.Log, sink, std::move(lines));
        std::string().swap(step.Log);  // the raw log is no longer needed
    }
}

namespace {

// Rendered text goes out in pieces of about this size: a write for every
// line of 20,000 blocks costs more than rendering them.
constexpr size_t kWriteBatch = 256 * 1024;

// Collects written pieces and passes them on in batches. Nothing can fail
// while a list that was read is rendered, so holding a piece back until the
// batch is full shows the same text.
class Batch {
public:
    ~Batch() { flush(); }
    void operator()(std::string_view piece) {
        if (batch_.size() + piece.size() > kWriteBatch) flush();
        if (piece.size() >= kWriteBatch) resultText(piece);
        else batch_.append(piece);
    }
    void flush() {
        if (!batch_.empty()) resultText(batch_);
        batch_.clear();
    }

private:
    std::string batch_;
};

}  // namespace

// What each block says is made while the reply arrives; the frames around
// it, most of the bytes written, only when they are written, a batch at a
// time: fresh memory for all of them at once costs more than making them.
struct ListLayout::Blocks final : json::ElementSink {
    bool element(std::string_view element) override {
        std::optional<Shown> shown = peekShown(element);
        if (!shown) {
            auto process = readProcess(ends.size(), element);
            if (!process) return false;
            shown = shownOf(*process);
        }
        scratch.clear();
        appendBlockText(std::move(*shown), scratch);
        texts.append(scratch);
        ends.push_back(texts.size());
        return true;
    }
    void end(bool whole) override {
        if (!whole) {
            texts.release();
            std::vector<size_t>().swap(ends);
        }
        complete.store(whole, std::memory_order_release);
    }

    // Written by the thread the reply arrives on until `complete` is set;
    // read only after. The texts one after the other, where each ends.
    GrowBuffer texts;
    std::vector<size_t> ends;
    std::atomic<bool> complete{false};
    std::string scratch;  // one block's text while it is made
};

ListLayout::ListLayout() : blocks_(std::make_shared<Blocks>()) {}

json::Reading ListLayout::reading() const {
    json::Reading reading;
    reading.elements = blocks_;
    return reading;
}

bool ListLayout::laidOut() const { return blocks_->complete.load(std::memory_order_acquire); }

std::expected<void, std::string> ListLayout::render(GrowBuffer&& reply, const Sink& sink) const {
    if (blocks_->complete.load(std::memory_order_acquire)) {
        reply.release();
        size_t from = 0;
        for (size_t to : blocks_->ends) {
            renderBlock(blocks_->texts.view().substr(from, to - from), sink);
            from = to;
        }
        return {};
    }
    return readProcessesOneByOne(std::move(reply), [&sink](json::Value&& process) { renderProcess(process, sink); });
}

std::expected<std::string, std::string> formatList(GrowBuffer&& output, const ListLayout* laidOut) {
    Batch batch;
    // Without a layout made on the way, render() reads the reply now.
    auto shown = (laidOut ? *laidOut : ListLayout()).render(std::move(output), std::ref(batch));
    if (!shown) return std::unexpected(std::move(shown.error()));
    return std::string();
}

std::string processNotFound() { return render(serror, "Process with that name not found."); }
