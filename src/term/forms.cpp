#include "term/forms.hpp"

#include <algorithm>
#include <mutex>

#include "term/console.hpp"
#include "text/utf8.hpp"

namespace forms {
namespace {

using terminal::Key;
using terminal::KeyKind;

// ---------------------------------------------------------------------------
// Look

struct Palette {
    style::Style title{.bold = true};
    style::Style accent;       // the bar, the prompt, ticked options
    style::Style accentBold;   // the option or button under the cursor
    style::Style dim{.foreground = "244"};
    style::Style error{.foreground = "196"};
};

const Palette kPalette{.accent = {.foreground = "212"}, .accentBold = {.bold = true, .foreground = "212"}};
// With 16 colours the palette's pink comes out white; magenta keeps it apart
// from the text.
const Palette kPalette16{.accent = {.foreground = "13"}, .accentBold = {.bold = true, .foreground = "13"}};

constexpr std::string_view kBar = "┃";
constexpr std::string_view kBullet = "•";
constexpr int kMaxVisibleOptions = 10;

struct View {
    style::ColorLevel level = style::ColorLevel::None;
    int cols = 80;
    int rows = 24;

    const Palette& palette() const { return level == style::ColorLevel::Ansi16 ? kPalette16 : kPalette; }
    std::string paint(const style::Style& s, std::string_view text) const { return style::render(s, level, text); }
    std::string title(std::string_view t) const { return paint(palette().title, t); }
    std::string accent(std::string_view t) const { return paint(palette().accent, t); }
    std::string strong(std::string_view t) const { return paint(palette().accentBold, t); }
    std::string dim(std::string_view t) const { return paint(palette().dim, t); }
    std::string error(std::string_view t) const { return paint(palette().error, t); }
    std::string bar() const { return accent(kBar) + " "; }
    // Columns left for content after the bar.
    size_t room() const { return cols > 4 ? static_cast<size_t>(cols) - 3 : 1; }
};

// ---------------------------------------------------------------------------
// Text helpers

std::u32string decode(std::string_view s) { return utf8::decode(s); }

std::string encode(char32_t cp) {
    std::string out;
    utf8::append(out, cp);
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    for (char32_t cp : s) out += encode(cp);
    return out;
}

bool isControl(char32_t cp) { return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0); }

// Text from elsewhere (a server's prompt, a name from a file) is shown as
// text: control characters would move the cursor and break the redraw, so
// they are shown as style::showControls shows them (C0 and DEL in caret
// notation, C1 in its 8-bit caret form). Line feeds split lines; tabs are
// spaces.
std::vector<std::string> displayLines(std::string_view text) {
    std::vector<std::string> lines(1);
    for (char32_t cp : decode(text)) {
        if (cp == '\n') {
            lines.emplace_back();
        } else if (cp == '\t') {
            lines.back() += "    ";
        } else if (cp == '\r') {
            // dropped: a CR LF is one line end
        } else if (isControl(cp)) {
            lines.back() += style::showControls(encode(cp));
        } else {
            lines.back() += encode(cp);
        }
    }
    return lines;
}

std::string oneLine(std::string_view text) {
    std::string out;
    for (const std::string& line : displayLines(text)) {
        if (!out.empty() && !line.empty()) out += ' ';
        out += line;
    }
    return out;
}

size_t width(std::string_view s) { return style::displayWidth(s); }

// Breaks a plain line into lines of at most `cols` columns, at spaces where it
// can.
std::vector<std::string> wrap(const std::string& line, size_t cols) {
    if (width(line) <= cols) return {line};
    std::vector<std::string> out;
    std::string current;
    size_t currentWidth = 0;
    std::string word;
    size_t wordWidth = 0;
    auto flushWord = [&] {
        if (word.empty()) return;
        if (currentWidth > 0 && currentWidth + 1 + wordWidth > cols) {
            out.push_back(current);
            current.clear();
            currentWidth = 0;
        }
        if (currentWidth > 0) {
            current += ' ';
            ++currentWidth;
        }
        current += word;
        currentWidth += wordWidth;
        word.clear();
        wordWidth = 0;
    };
    for (char32_t cp : decode(line)) {
        if (cp == ' ') {
            flushWord();
            continue;
        }
        const std::string glyph = encode(cp);
        const size_t w = width(glyph);
        if (wordWidth + w > cols) {
            // A word longer than the line is cut where it must be.
            flushWord();
            out.push_back(current);
            current.clear();
            currentWidth = 0;
        }
        word += glyph;
        wordWidth += w;
    }
    flushWord();
    if (!current.empty() || out.empty()) out.push_back(current);
    return out;
}

// A plain text cut to `cols` columns, with an ellipsis when cut.
std::string fit(std::string_view text, size_t cols) {
    if (width(text) <= cols) return std::string(text);
    if (cols == 0) return {};
    std::string out;
    size_t used = 0;
    for (char32_t cp : decode(text)) {
        const std::string glyph = encode(cp);
        const size_t w = width(glyph);
        if (used + w > cols - 1) break;
        out += glyph;
        used += w;
    }
    return out + "…";
}

std::string reversed(std::string_view text) { return "\x1b[7m" + std::string(text) + "\x1b[27m"; }

std::string button(const View& v, std::string_view label, bool current) {
    if (current) return v.strong("[ " + std::string(label) + " ]");
    return v.dim("  " + std::string(label) + "  ");
}

// Title lines, wrapped, behind the bar.
void addTitle(std::vector<std::string>& out, const View& v, std::string_view title) {
    for (const std::string& line : displayLines(title))
        for (const std::string& part : wrap(line, v.room())) out.push_back(v.bar() + v.title(part));
}

void addError(std::vector<std::string>& out, const View& v, std::string_view message) {
    if (message.empty()) return;
    bool first = true;
    for (const std::string& line : displayLines(message)) {
        for (const std::string& part : wrap(line, v.room() > 4 ? v.room() - 2 : 2)) {
            out.push_back(v.bar() + v.error((first ? "✗ " : "  ") + part));
            first = false;
        }
    }
}

// One line for a field that does not have the focus: its title, and its answer
// once it has one.
std::string compactLine(const View& v, std::string_view title, std::string_view answer) {
    const size_t room = v.room();
    std::string t = fit(oneLine(title), room);
    std::string line = "  " + v.dim(t);
    const size_t used = width(t);
    if (!answer.empty() && used + 2 < room) line += " " + fit(oneLine(answer), room - used - 1);
    return line;
}

// ---------------------------------------------------------------------------
// Fields

enum class Move { Stay, Next, Back };

class FieldImpl : public Field {
public:
    // The field with the focus, in full.
    virtual std::vector<std::string> lines(const View& v) = 0;
    // The field without the focus, on one line.
    virtual std::string compact(const View& v) const = 0;
    virtual Move handle(const Key& key) = 0;
    // Writes the answer into the target.
    virtual void commit() = 0;
    // Keys of the field itself for the help line ("" when none).
    virtual std::string keys() const { return {}; }

    bool visited = false;
};

class Input final : public FieldImpl {
public:
    Input(std::string title, std::string* target, bool masked, TextValidator validate)
        : title_(std::move(title)), target_(target), masked_(masked), validate_(std::move(validate)) {}

    std::vector<std::string> lines(const View& v) override {
        std::vector<std::string> out;
        addTitle(out, v, title_);
        const size_t room = v.room() > 3 ? v.room() - 2 : 1;
        out.push_back(v.bar() + v.accent(">") + " " + field(room));
        addError(out, v, error_);
        return out;
    }

    std::string compact(const View& v) const override {
        return compactLine(v, title_, visited ? shown(0, value_.size()) : std::string());
    }

    Move handle(const Key& key) override {
        switch (key.kind) {
            case KeyKind::Text:
            case KeyKind::Paste: insert(key.text); break;
            case KeyKind::Backspace:
                if (caret_ > 0) erase(caret_ - 1, caret_);
                break;
            case KeyKind::Delete:
                if (caret_ < value_.size()) erase(caret_, caret_ + 1);
                break;
            case KeyKind::Left:
                if (caret_ > 0) --caret_;
                break;
            case KeyKind::Right:
                if (caret_ < value_.size()) ++caret_;
                break;
            case KeyKind::Home: caret_ = 0; break;
            case KeyKind::End: caret_ = value_.size(); break;
            case KeyKind::CtrlU: erase(0, caret_); break;
            case KeyKind::CtrlW: {
                size_t start = caret_;
                while (start > 0 && value_[start - 1] == U' ') --start;
                while (start > 0 && value_[start - 1] != U' ') --start;
                erase(start, caret_);
                break;
            }
            case KeyKind::Ctrl:
                switch (key.ctrl) {
                    case 'a': caret_ = 0; break;
                    case 'e': caret_ = value_.size(); break;
                    case 'k': erase(caret_, value_.size()); break;
                    case 'b':
                        if (caret_ > 0) --caret_;
                        break;
                    case 'f':
                        if (caret_ < value_.size()) ++caret_;
                        break;
                    case 'd':
                        if (caret_ < value_.size()) erase(caret_, caret_ + 1);
                        break;
                    default: break;
                }
                break;
            case KeyKind::Enter:
            case KeyKind::Tab:
                error_ = validate_ ? validate_(encode(value_)) : std::string();
                return error_.empty() ? Move::Next : Move::Stay;
            case KeyKind::ShiftTab: return Move::Back;
            default: break;
        }
        return Move::Stay;
    }

    void commit() override {
        if (target_ != nullptr) *target_ = encode(value_);
    }

private:
    void insert(std::string_view text) {
        std::u32string add;
        for (char32_t cp : decode(text))
            if (!isControl(cp)) add.push_back(cp);
        if (add.empty()) return;
        value_.insert(caret_, add);
        caret_ += add.size();
        error_.clear();
    }

    void erase(size_t from, size_t to) {
        if (to <= from) return;
        value_.erase(from, to - from);
        caret_ = from;
        error_.clear();
    }

    std::string glyph(size_t i) const { return masked_ ? std::string(kBullet) : encode(value_[i]); }

    std::string shown(size_t from, size_t to) const {
        std::string out;
        for (size_t i = from; i < to; ++i) out += glyph(i);
        return out;
    }

    // The value with its caret, scrolled so the caret stays in `room` columns.
    std::string field(size_t room) const {
        std::vector<size_t> widths;
        widths.reserve(value_.size() + 1);
        for (size_t i = 0; i < value_.size(); ++i) widths.push_back(width(glyph(i)));
        widths.push_back(1);  // the caret's cell after the end
        size_t start = 0;
        size_t upToCaret = 0;
        for (size_t i = 0; i <= caret_; ++i) upToCaret += widths[i];
        while (upToCaret > room && start < caret_) upToCaret -= widths[start++];
        std::string out;
        size_t used = 0;
        for (size_t i = start; i <= value_.size(); ++i) {
            if (used + widths[i] > room) break;
            used += widths[i];
            const std::string g = i < value_.size() ? glyph(i) : std::string(" ");
            out += i == caret_ ? reversed(g) : g;
        }
        return out;
    }

    std::string title_;
    std::string* target_;
    bool masked_;
    TextValidator validate_;
    std::u32string value_;
    size_t caret_ = 0;
    std::string error_;
};

// Shared by both lists: options, a cursor, and the part of the list in view.
class ListBase : public FieldImpl {
protected:
    ListBase(std::string title, std::vector<Option> options) : title_(std::move(title)), options_(std::move(options)) {}

    // Moves the cursor; true when the key was a movement.
    bool move(const Key& key) {
        const size_t n = options_.size();
        if (n == 0) return false;
        const bool up = key.kind == KeyKind::Up || (key.kind == KeyKind::Text && key.text == "k");
        const bool down = key.kind == KeyKind::Down || (key.kind == KeyKind::Text && key.text == "j");
        if (up) {
            if (cursor_ > 0) --cursor_;
        } else if (down) {
            if (cursor_ + 1 < n) ++cursor_;
        } else if (key.kind == KeyKind::Home) {
            cursor_ = 0;
        } else if (key.kind == KeyKind::End) {
            cursor_ = n - 1;
        } else {
            return false;
        }
        return true;
    }

    // The options in view, each drawn by `row(index, isCursor, room)`.
    template <typename Row>
    void addOptions(std::vector<std::string>& out, const View& v, Row row) {
        const size_t n = options_.size();
        if (n == 0) {
            out.push_back(v.bar() + v.dim("(nothing to choose from)"));
            return;
        }
        const size_t visible = std::min(n, static_cast<size_t>(std::clamp(v.rows - 6, 3, kMaxVisibleOptions)));
        if (cursor_ < top_) top_ = cursor_;
        if (cursor_ >= top_ + visible) top_ = cursor_ + 1 - visible;
        if (top_ + visible > n) top_ = n - visible;
        for (size_t i = top_; i < top_ + visible; ++i) out.push_back(v.bar() + row(i, i == cursor_, v.room()));
        if (visible < n) {
            out.push_back(v.bar() + v.dim((top_ > 0 ? "↑ " : "  ") + std::string(top_ + visible < n ? "↓ " : "  ") +
                                                      std::to_string(cursor_ + 1) + "/" + std::to_string(n)));
        }
    }

    std::string title_;
    std::vector<Option> options_;
    size_t cursor_ = 0;
    size_t top_ = 0;
};

class Select final : public ListBase {
public:
    Select(std::string title, std::vector<Option> options, std::string* target)
        : ListBase(std::move(title), std::move(options)), target_(target) {}

    std::vector<std::string> lines(const View& v) override {
        std::vector<std::string> out;
        addTitle(out, v, title_);
        addOptions(out, v, [&](size_t i, bool current, size_t room) {
            const std::string label = fit(oneLine(options_[i].label), room > 2 ? room - 2 : 1);
            return current ? v.strong("> " + label) : "  " + label;
        });
        return out;
    }

    std::string compact(const View& v) const override {
        return compactLine(v, title_, visited && !options_.empty() ? options_[cursor_].label : std::string());
    }

    Move handle(const Key& key) override {
        if (move(key)) return Move::Stay;
        switch (key.kind) {
            case KeyKind::Enter:
            case KeyKind::Tab:
                // Nothing to choose: the list cannot be confirmed.
                return options_.empty() ? Move::Stay : Move::Next;
            case KeyKind::ShiftTab: return Move::Back;
            default: return Move::Stay;
        }
    }

    void commit() override {
        if (target_ != nullptr && !options_.empty()) *target_ = options_[cursor_].value;
    }

    std::string keys() const override { return "↑/↓ move"; }

private:
    std::string* target_;
};

class MultiSelect final : public ListBase {
public:
    MultiSelect(std::string title, std::vector<Option> options, std::vector<std::string>* target,
                ChoiceValidator validate)
        : ListBase(std::move(title), std::move(options)),
          target_(target),
          validate_(std::move(validate)),
          ticked_(options_.size(), false) {}

    std::vector<std::string> lines(const View& v) override {
        std::vector<std::string> out;
        addTitle(out, v, title_);
        addOptions(out, v, [&](size_t i, bool current, size_t room) {
            const std::string label = fit(oneLine(options_[i].label), room > 6 ? room - 6 : 1);
            const std::string box = ticked_[i] ? "[x] " : "[ ] ";
            const std::string text = box + label;
            if (current) return v.strong("> " + text);
            return "  " + (ticked_[i] ? v.accent(text) : text);
        });
        addError(out, v, error_);
        return out;
    }

    std::string compact(const View& v) const override {
        std::string answer;
        if (visited) {
            for (size_t i = 0; i < options_.size(); ++i) {
                if (!ticked_[i]) continue;
                if (!answer.empty()) answer += ", ";
                answer += options_[i].label;
            }
        }
        return compactLine(v, title_, answer);
    }

    Move handle(const Key& key) override {
        if (move(key)) return Move::Stay;
        switch (key.kind) {
            case KeyKind::Text:
                if ((key.text == "x" || key.text == " ") && !options_.empty()) {
                    ticked_[cursor_] = !ticked_[cursor_];
                    error_.clear();
                }
                return Move::Stay;
            case KeyKind::Enter:
            case KeyKind::Tab:
                error_ = validate_ ? validate_(chosen()) : std::string();
                return error_.empty() ? Move::Next : Move::Stay;
            case KeyKind::ShiftTab: return Move::Back;
            default: return Move::Stay;
        }
    }

    void commit() override {
        if (target_ != nullptr) *target_ = chosen();
    }

    std::string keys() const override { return "↑/↓ move • x toggle"; }

private:
    // Ticked values in the order of the options, not of the ticking.
    std::vector<std::string> chosen() const {
        std::vector<std::string> values;
        for (size_t i = 0; i < options_.size(); ++i)
            if (ticked_[i]) values.push_back(options_[i].value);
        return values;
    }

    std::vector<std::string>* target_;
    ChoiceValidator validate_;
    std::vector<bool> ticked_;
    std::string error_;
};

class Note final : public FieldImpl {
public:
    Note(std::string title, std::string description, std::string next)
        : title_(std::move(title)), description_(std::move(description)), next_(std::move(next)) {}

    std::vector<std::string> lines(const View& v) override {
        std::vector<std::string> out;
        addTitle(out, v, title_);
        for (const std::string& line : displayLines(description_))
            for (const std::string& part : wrap(line, v.room())) out.push_back(v.bar() + part);
        out.push_back(v.bar());
        out.push_back(v.bar() + button(v, oneLine(next_), true));
        return out;
    }

    std::string compact(const View& v) const override { return compactLine(v, title_, {}); }

    Move handle(const Key& key) override {
        switch (key.kind) {
            case KeyKind::Enter:
            case KeyKind::Tab: return Move::Next;
            case KeyKind::ShiftTab: return Move::Back;
            default: return Move::Stay;
        }
    }

    void commit() override {}

private:
    std::string title_;
    std::string description_;
    std::string next_;
};

class YesNo final : public FieldImpl {
public:
    YesNo(std::string_view title, bool* target) : title_(title), target_(target) {}

    std::vector<std::string> lines(const View& v) override {
        std::vector<std::string> out;
        // The title is the caller's own text and may carry its styles, so it is
        // shown as given, line by line.
        size_t start = 0;
        for (;;) {
            const size_t feed = title_.find('\n', start);
            std::string line = title_.substr(start, feed == std::string::npos ? std::string::npos : feed - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            out.push_back(v.bar() + line);
            if (feed == std::string::npos) break;
            start = feed + 1;
        }
        out.push_back(v.bar() + button(v, "Yes", yes_) + " " + button(v, "No", !yes_));
        return out;
    }

    std::string compact(const View&) const override { return {}; }

    Move handle(const Key& key) override {
        switch (key.kind) {
            case KeyKind::Left:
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
    bool yes_ = false;
};

// ---------------------------------------------------------------------------
// Running

std::expected<void, std::string> runFields(const std::vector<std::vector<FieldImpl*>>& pages, Io& io, bool helpLine) {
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
                    f = shown[p]->size() - 1;
                }
                break;
        }
    }
}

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

template <typename Body>
auto onTerminal(Body body) -> decltype(body(std::declval<Io&>())) {
    std::lock_guard lock(promptLock);
    auto tty = terminal::Tty::open();
    if (!tty) return std::unexpected(tty.error());
    if (auto raw = (*tty)->enterRaw(); !raw) return std::unexpected(raw.error());
    TerminalIo io(**tty);
    return body(io);
}

}  // namespace

FieldPtr input(std::string title, std::string* target, bool masked, TextValidator validate) {
    return std::make_shared<Input>(std::move(title), target, masked, std::move(validate));
}

FieldPtr select(std::string title, std::vector<Option> options, std::string* target) {
    return std::make_shared<Select>(std::move(title), std::move(options), target);
}

FieldPtr multiSelect(std::string title, std::vector<Option> options, std::vector<std::string>* target,
                     ChoiceValidator validate) {
    return std::make_shared<MultiSelect>(std::move(title), std::move(options), target, std::move(validate));
}

FieldPtr note(std::string title, std::string description, std::string next) {
    return std::make_shared<Note>(std::move(title), std::move(description), std::move(next));
}

std::expected<void, std::string> run(const std::vector<Page>& pages, Io& io) {
    auto fields = implementations(pages);
    if (!fields) return std::unexpected(fields.error());
    return runFields(*fields, io, true);
}

std::expected<void, std::string> run(const std::vector<Page>& pages) {
    auto fields = implementations(pages);
    if (!fields) return std::unexpected(fields.error());
    return onTerminal([&](Io& io) { return runFields(*fields, io, true); });
}

std::expected<void, std::string> run(const FieldPtr& field) { return run(std::vector<Page>{Page{field}}); }

std::expected<bool, std::string> askYesNo(std::string_view title, Io& io) {
    bool answer = false;
    YesNo question(title, &answer);
    auto done = runFields({{&question}}, io, false);
    if (!done) return std::unexpected(done.error());
    return answer;
}

std::expected<bool, std::string> askYesNo(std::string_view title) {
    return onTerminal([&](Io& io) { return askYesNo(title, io); });
}

}  // namespace forms
