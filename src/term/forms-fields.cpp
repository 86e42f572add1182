// The fields of a form: text input, single and multiple choice, and notes.
#include "term/forms-internal.hpp"

#include <algorithm>

namespace forms {
namespace {

using namespace detail;

// The text being typed is held as code points, and caret_ is an index into it from 0 to
// value_.size(), the last meaning after the final character. Every change to the text goes through
// insert and erase, which keep the caret in that range and drop a stale error. The caller's string
// is touched only in commit.
class Input final : public FieldImpl {
public:
    Input(std::string title, std::string* target, bool masked, TextValidator validate)
        : title_(std::move(title)), target_(target), masked_(masked), validate_(std::move(validate)) {}

    std::vector<std::string> lines(const View& v) override {
        std::vector<std::string> out;
        addTitle(out, v, title_);
        // Two columns go to the ">" and the space after it. On a very narrow view the field still
        // gets one column, so the subtraction never reaches zero or wraps.
        const size_t room = v.room() > 3 ? v.room() - 2 : 1;
        out.push_back(v.bar() + v.accent(">") + " " + field(room));
        addError(out, v, error_);
        return out;
    }

    std::string compact(const View& v) const override {
        // The answer is built from glyph, so a masked value shows bullets here as well, and
        // nothing is shown until the field has been visited.
        return compactLine(v, title_, visited ? shown(0, value_.size()) : std::string());
    }

    // Only Enter and Tab validate; Shift+Tab leaves with the value unchecked. Editing keys stay on
    // the field, and at either end of the text they do nothing.
    Move handle(const Key& key) override {
        switch (key.kind) {
            case KeyKind::Text:
            // Typed and pasted text take the same path, so control characters inside a paste are
            // filtered out and do not act as keys.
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
            // Spaces just before the caret go first, then the word before them. With "ab cd  " and
            // the caret at 7, the first loop brings start to 5, the second to 3, and "ab " is
            // left. Only the plain space ends a word, so punctuation is deleted along with it.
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
                // An empty string from the validator means the value is accepted. The assignment
                // also removes an earlier message once the value passes, and without a validator
                // any value does.
                error_ = validate_ ? validate_(encode(value_)) : std::string();
                return error_.empty() ? Move::Next : Move::Stay;
            case KeyKind::ShiftTab: return Move::Back;
            default: break;
        }
        return Move::Stay;
    }

    void commit() override {
        // This writes the real text even when the field is masked. A null target is allowed and
        // the answer is then dropped.
        if (target_ != nullptr) *target_ = encode(value_);
    }

private:
    void insert(std::string_view text) {
        std::u32string add;
        for (char32_t cp : decode(text))
            if (!isControl(cp)) add.push_back(cp);
        // Input that held nothing but control characters changes nothing, so an error on display
        // stays.
        if (add.empty()) return;
        value_.insert(caret_, add);
        caret_ += add.size();
        error_.clear();
    }

    // Removes the half-open range from..to. The caret can simply be set to `from` because each
    // caller passes a range that starts or ends at the caret. An empty range returns early and
    // keeps the error.
    void erase(size_t from, size_t to) {
        if (to <= from) return;
        value_.erase(from, to - from);
        caret_ = from;
        error_.clear();
    }

    // Drawing and measuring both use this, so a masked field scrolls by the width of its bullets,
    // not of the hidden characters.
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
        // It also makes widths[caret_] valid when the caret stands after the last character.
        widths.push_back(1);  // the caret's cell after the end
        size_t start = 0;
        size_t upToCaret = 0;
        // The sum includes the caret's own cell. With room 5, eight one-column characters and the
        // caret at the end it is 9; dropping four from the front gives start 4, and characters 4
        // to 7 plus the caret cell fill the 5 columns.
        for (size_t i = 0; i <= caret_; ++i) upToCaret += widths[i];
        while (upToCaret > room && start < caret_) upToCaret -= widths[start++];
        std::string out;
        size_t used = 0;
        for (size_t i = start; i <= value_.size(); ++i) {
            // A wide character that would cross the right edge is left out whole, never cut in
            // half.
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
        // An empty list has no position to move to, and n - 1 below would wrap around. The key is
        // then left to the derived class.
        if (n == 0) return false;
        const bool up = key.kind == KeyKind::Up || (key.kind == KeyKind::Text && key.text == "k");
        const bool down = key.kind == KeyKind::Down || (key.kind == KeyKind::Text && key.text == "j");
        if (up) {
            // The cursor stops at the ends and does not wrap round; the key still counts as a
            // movement.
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
        // Six rows of the terminal are set aside, but at least three options are shown if there
        // are that many: 8 rows give 2, raised to 3, while a list of two shows both.
        const size_t visible = std::min(n, static_cast<size_t>(std::clamp(v.rows - 6, 3, kMaxVisibleOptions)));
        // The window follows the cursor by the smallest step. With 5 visible and top_ at 0, a
        // cursor at 7 sets top_ to 3, showing 3 to 7. The third test pulls the window back when
        // more rows became available, so no index past the end is drawn.
        if (cursor_ < top_) top_ = cursor_;
        if (cursor_ >= top_ + visible) top_ = cursor_ + 1 - visible;
        if (top_ + visible > n) top_ = n - visible;
        for (size_t i = top_; i < top_ + visible; ++i) out.push_back(v.bar() + row(i, i == cursor_, v.room()));
        if (visible < n) {
            // A missing arrow is replaced by spaces, which keeps the counter in the same column
            // while scrolling.
            out.push_back(v.bar() + v.dim((top_ > 0 ? "↑ " : "  ") + std::string(top_ + visible < n ? "↓ " : "  ") +
                                                      std::to_string(cursor_ + 1) + "/" + std::to_string(n)));
        }
    }

    std::string title_;
    std::vector<Option> options_;
    size_t cursor_ = 0;
    size_t top_ = 0;
};

// The option under the cursor is the answer; there is no separate mark for a chosen one.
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
        // The emptiness test must come before options_[cursor_], as cursor_ is 0 even when the
        // list has no entries.
        return compactLine(v, title_, visited && !options_.empty() ? options_[cursor_].label : std::string());
    }

    Move handle(const Key& key) override {
        // Movement is tried first, so "j" and "k" never reach the switch unless the list is empty.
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
        // With no options the target keeps whatever it held before.
        if (target_ != nullptr && !options_.empty()) *target_ = options_[cursor_].value;
    }

    std::string keys() const override { return "↑/↓ move"; }

private:
    std::string* target_;
};

// ticked_ runs parallel to options_ by index and is sized once, so the options must not change in
// number afterwards. Everything starts unticked; what the target holds is not read.
class MultiSelect final : public ListBase {
public:
    // The base is built first and takes over the options, so ticked_ is sized from the member
    // options_; the parameter has been moved from by then.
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
            // Six columns are taken by the cursor mark (two) and the box (four).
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
                // Labels are joined here, whereas commit stores the values.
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
                    // A message about the old selection no longer applies once a tick changes.
                    error_.clear();
                }
                return Move::Stay;
            case KeyKind::Enter:
            case KeyKind::Tab:
                // Unlike in Select, an empty list can be confirmed here, provided the validator
                // accepts an empty selection.
                error_ = validate_ ? validate_(chosen()) : std::string();
                return error_.empty() ? Move::Next : Move::Stay;
            case KeyKind::ShiftTab: return Move::Back;
            default: return Move::Stay;
        }
    }

    void commit() override {
        // The whole vector is replaced, so earlier contents are lost and no ticks leave it empty.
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

// A field without an answer: it takes part in moving through the form but stores nothing.
class Note final : public FieldImpl {
public:
    Note(std::string title, std::string description, std::string next)
        : title_(std::move(title)), description_(std::move(description)), next_(std::move(next)) {}

    std::vector<std::string> lines(const View& v) override {
        std::vector<std::string> out;
        addTitle(out, v, title_);
        // The description is split into lines first and each is then wrapped to the current room,
        // so its own line breaks survive a change of width.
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

}  // namespace

// The field keeps the bare pointer and writes through it on commit, so `target` must outlive the
// field or be null. The same holds for select and multiSelect.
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

}  // namespace forms
