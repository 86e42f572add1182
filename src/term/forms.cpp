// Running a form: drawing the focused page, handing keys to its fields,
// moving between fields and pages; and the yes/no question.
#include "term/forms-internal.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "term/console.hpp"

namespace forms {
namespace {

using namespace detail;

// Runs a form as one loop: draw the page in focus, read a key, let the focused field turn it into
// a Move, and go round until the last field says Next or no more input is to be had. Answers stay
// inside the fields until that end, so an aborted or failed form leaves every target untouched.
// Calls without an Io go through onTerminal, which takes the keyboard and lends an Io over the
// tty; calls with one run the same loop on it. The yes/no question is a form of one field without
// a help line.
class YesNo final : public FieldImpl {
public:
    // The target is only written by commit and must live until then; with null the answer is
    // dropped.
    YesNo(std::string_view title, bool* target) : title_(title), target_(target) {}

    std::vector<std::string> lines(const View& v) override {
        std::vector<std::string> out;
        // The title is the caller's own text and may carry its styles, so it is
        // shown as given, line by line.
        size_t start = 0;
        for (;;) {
            const size_t feed = title_.find('\n', start);
            // For "A\r\nB" the feed is at 2: the first piece "A\r" loses its carriage return, and
            // the search goes on from 3 to give "B". An empty title still yields one line with the
            // bar.
            std::string line = title_.substr(start, feed == std::string::npos ? std::string::npos : feed - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(v.bar() + line);
            if (feed == std::string::npos) break;
            start = feed + 1;
        }
        out.push_back(v.bar() + button(v, "Yes", yes_) + " " + button(v, "No", !yes_));
        return out;
    }

    // askYesNo puts this field alone on its page, so it always has the focus and this line is not
    // drawn.
    std::string compact(const View&) const override { return {}; }

    Move handle(const Key& key) override {
        switch (key.kind) {
            case KeyKind::Left:
            // With two buttons either arrow is a toggle, so moving past an end comes round to the
            // other.
            case KeyKind::Right: yes_ = !yes_; return Move::Stay;
            case KeyKind::Enter:
            case KeyKind::Tab: return Move::Next;
            case KeyKind::Text:
                if (key.text == "h" || key.text == "l") {
                    yes_ = !yes_;
                } else if (key.text == "y" || key.text == "Y") {
                    yes_ = true;
                    return Move::Next;
                } else if (key.text == "n" || key.text == "N") {
                    yes_ = false;
                    return Move::Next;
                }
                return Move::Stay;
            default: return Move::Stay;
        }
    }

    void commit() override {
        if (target_ != nullptr) *target_ = yes_;
    }

private:
    std::string title_;
    bool* target_;
    // No is selected at first, so a bare Enter answers no.
    bool yes_ = false;
};

// ---------------------------------------------------------------------------
// Running

std::expected<void, std::string> runFields(const std::vector<std::vector<FieldImpl*>>& pages, Io& io, bool helpLine) {
    // Pointers into `pages`, which must outlive the loop. Empty pages are left out, so page[f]
    // exists both at 0 and at size() - 1.
    std::vector<const std::vector<FieldImpl*>*> shown;
    for (const auto& page : pages)
        if (!page.empty()) shown.push_back(&page);
    if (shown.empty()) return {};
    for (const auto* page : shown)
        for (FieldImpl* field : *page) field->visited = false;

    size_t p = 0;
    size_t f = 0;
    for (;;) {
        const std::vector<FieldImpl*>& page = *shown[p];
        FieldImpl* focused = page[f];
        focused->visited = true;

        const terminal::Size size = io.size();
        // The size is asked for on every turn, so a resize is taken up after the next key. The
        // lower bound of 8 columns leaves room() at 5 for the layout.
        const View v{.level = io.colorLevel(), .cols = std::max(size.cols, 8), .rows = std::max(size.rows, 4)};
        std::vector<std::string> lines;
        for (size_t i = 0; i < page.size(); ++i) {
            if (i == f) {
                for (std::string& line : page[i]->lines(v)) lines.push_back(std::move(line));
            } else {
                lines.push_back(page[i]->compact(v));
            }
        }
        if (helpLine) {
            const bool last = p + 1 == shown.size() && f + 1 == page.size();
            std::string help = focused->keys();
            if (!help.empty()) help += " • ";
            help += last ? "enter submit" : "enter next";
            if (f > 0 || p > 0) help += " • shift+tab back";
            lines.push_back("  " + v.dim(fit(help, v.room())));
        }
        io.show(std::move(lines));

        std::expected<Key, std::string> key = io.readKey();
        if (!key) {
            io.show({});
            return std::unexpected(key.error());
        }
        // Taken before the field sees the key, so no field can swallow it. onTerminal recognises
        // the abort by this error text.
        if (key->kind == KeyKind::CtrlC) {
            io.show({});
            return std::unexpected(std::string(kAborted));
        }
        switch (focused->handle(*key)) {
            case Move::Stay: break;
            case Move::Next:
                if (f + 1 < page.size()) {
                    ++f;
                } else if (p + 1 < shown.size()) {
                    ++p;
                    f = 0;
                } else {
                    // The one place where answers are committed: each field has been passed with
                    // Next by now, and the form is off the screen first.
                    io.show({});
                    for (const auto* done : shown)
                        for (FieldImpl* field : *done) field->commit();
                    return {};
                }
                break;
            case Move::Back:
                if (f > 0) {
                    --f;
                } else if (p > 0) {
                    --p;
                    // Needs the page already stepped back: coming back to a page of three fields
                    // lands on index 2. On the very first field Back does nothing.
                    f = shown[p]->size() - 1;
                }
                break;
        }
    }
}

// The result borrows the fields from `pages`. A null field and one that is no FieldImpl both fail
// the cast and end in the same error.
std::expected<std::vector<std::vector<FieldImpl*>>, std::string> implementations(const std::vector<Page>& pages) {
    std::vector<std::vector<FieldImpl*>> out;
    for (const Page& page : pages) {
        out.emplace_back();
        for (const FieldPtr& field : page) {
            auto* impl = dynamic_cast<FieldImpl*>(field.get());
            if (impl == nullptr) return std::unexpected(std::string("a form field is missing"));
            out.back().push_back(impl);
        }
    }
    return out;
}

// The terminal as a form sees it: keys from the tty, lines in the live area.
class TerminalIo final : public Io {
public:
    // Blocks of a lower order in the same live area are drawn above the form.
    explicit TerminalIo(terminal::Tty& tty) : tty_(tty), block_(tty.output(), 1) {}

    std::expected<Key, std::string> readKey() override { return tty_.readKey(); }
    void show(std::vector<std::string> lines) override { block_.set(std::move(lines)); }
    terminal::Size size() override { return terminal::windowSize(tty_.output()); }
    style::ColorLevel colorLevel() override { return terminal::colorLevel(); }

private:
    terminal::Tty& tty_;
    console::LiveBlock block_;
};

// One prompt has the keyboard at a time.
std::mutex promptLock;

std::mutex interruptLock;
std::function<void()> interruptHook;
// The time questions have held the terminal or waited for it: one clock for
// the process, running while at least one is.
struct AskingClock {
    // Guards the three below. `since` has a meaning only while `asking` is above zero; `before`
    // sums the finished spells.
    std::mutex lock;
    size_t asking = 0;
    std::chrono::steady_clock::time_point since;
    std::chrono::steady_clock::duration before{};
};
AskingClock& askingClock() {
    static AskingClock clock;
    return clock;
}

// Runs the clock for its scope.
class Asking {
public:
    Asking() {
        AskingClock& c = askingClock();
        std::lock_guard lock(c.lock);
        // Only the first asker starts the clock and only the last stops it, so overlaps count
        // once: one question from 0 to 10 s and another from 5 to 15 s make 15 s, not 20.
        if (c.asking++ == 0) c.since = std::chrono::steady_clock::now();
    }
    ~Asking() {
        AskingClock& c = askingClock();
        std::lock_guard lock(c.lock);
        if (--c.asking == 0) c.before += std::chrono::steady_clock::now() - c.since;
    }
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;
};

// The body must return an expected with a string error, as failures to open the tty or enter raw
// mode come back the same way.
template <typename Body>
auto onTerminal(Body body) -> decltype(body(std::declval<Io&>())) {
    // From before the wait for the keyboard: waiting behind another question
    // is time the user spends answering too.
    Asking asking;
    std::lock_guard lock(promptLock);
    auto tty = terminal::Tty::open();
    if (!tty) return std::unexpected(tty.error());
    if (auto raw = (*tty)->enterRaw(); !raw) return std::unexpected(raw.error());
    // Called on the spot so that the Io, and with it the live block, is gone before the hook runs
    // and before the tty closes.
    auto answer = [&] {
        TerminalIo io(**tty);
        return body(io);
    }();
    if (!answer && answer.error() == kAborted) {
        std::function<void()> hook;
        {
            // Copied under the lock and called outside it, so a hook may itself call onInterrupt.
            // It must not ask on the terminal, though: promptLock is still held and is not
            // recursive.
            std::lock_guard held(interruptLock);
            hook = interruptHook;
        }
        if (hook) hook();
    }
    return answer;
}

}  // namespace

// Replaces the hook set before; an empty function switches it off.
void onInterrupt(std::function<void()> interrupted) {
    std::lock_guard held(interruptLock);
    interruptHook = std::move(interrupted);
}

std::chrono::steady_clock::duration timeAsked() {
    AskingClock& c = askingClock();
    std::lock_guard lock(c.lock);
    // A spell still running counts up to now: 10 s finished and 3 s under way give 13 s.
    return c.before + (c.asking > 0 ? std::chrono::steady_clock::now() - c.since : std::chrono::steady_clock::duration{});
}

std::expected<void, std::string> run(const std::vector<Page>& pages, Io& io) {
    auto fields = implementations(pages);
    if (!fields) return std::unexpected(fields.error());
    return runFields(*fields, io, true);
}

std::expected<void, std::string> run(const std::vector<Page>& pages) {
    // Done before the terminal is opened, so a bad field is reported without waiting for another
    // prompt.
    auto fields = implementations(pages);
    if (!fields) return std::unexpected(fields.error());
    return onTerminal([&](Io& io) { return runFields(*fields, io, true); });
}

std::expected<void, std::string> run(const FieldPtr& field) { return run(std::vector<Page>{Page{field}}); }

std::expected<bool, std::string> askYesNo(std::string_view title, Io& io) {
    bool answer = false;
    YesNo question(title, &answer);
    auto done = runFields({{&question}}, io, false);
    // On failure the error goes back, not the initial false, so a caller can tell an abort from a
    // no.
    if (!done) return std::unexpected(done.error());
    return answer;
}

std::expected<bool, std::string> askYesNo(std::string_view title) {
    return onTerminal([&](Io& io) { return askYesNo(title, io); });
}

}  // namespace forms
