// The elements of an arriving array. Only the structure between elements is
// checked here (brackets, commas, white space) and only enough of each
// element to find its end: strings, with their escapes, and nesting. Whether
// an element is valid JSON is for whoever reads it; a sink that cannot read
// one stops the splitting, and the whole text is read the usual way.
#include "json/json-split.hpp"

#include "json/json-internal.hpp"
#include "json/json-scan.hpp"

namespace json {

using detail::isSpace;

ArraySplitter::~ArraySplitter() = default;

void ArraySplitter::stop() {
    state_ = State::Off;
    if (!ended_) {
        ended_ = true;
        sink_->end(false);
    }
}

void ArraySplitter::end() {
    if (ended_) return;
    ended_ = true;
    sink_->end(state_ == State::Done);
}

void ArraySplitter::deliver(const char* base, const char* end) {
    const std::string_view element(base + elementStart_, static_cast<size_t>(end - base) - elementStart_);
    if (sink_->element(element)) state_ = State::AfterElement;
    else stop();
}

void ArraySplitter::scan(std::string_view text) {
    const char* const base = text.data();
    const char* p = base + pos_;
    const char* const e = base + text.size();
    while (p < e && state_ != State::Off) {
        switch (state_) {
        case State::Before:
            if (*p == '[') state_ = State::First;
            else if (!isSpace(*p)) stop();
            ++p;
            break;
        case State::First:
        case State::Next:
            if (isSpace(*p)) {
                ++p;
            } else if (*p == ']' && state_ == State::First) {
                state_ = State::Done;
                ++p;
            } else {
                elementStart_ = static_cast<size_t>(p - base);
                depth_ = 0;
                inString_ = false;
                escaped_ = false;
                state_ = State::InElement;
            }
            break;
        case State::InElement: p = scanElement(p, e, base); break;
        case State::AfterElement:
            if (*p == ',') state_ = State::Next;
            else if (*p == ']') state_ = State::Done;
            else if (!isSpace(*p)) stop();
            ++p;
            break;
        case State::Done:
            if (!isSpace(*p)) stop();
            ++p;
            break;
        case State::Off: break;
        }
    }
    pos_ = static_cast<size_t>(p - base);
    if (state_ == State::InElement && pos_ - elementStart_ > ElementSink::kLargestElement) stop();
}

// Reads on in the element from `p`; where it stopped: at its end (the
// element handed out), or at `e`.
const char* ArraySplitter::scanElement(const char* p, const char* e, const char* base) {
    while (p < e) {
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
                ++p;
                continue;
            }
            p = detail::nextQuoteOrBackslash(p, e);
            if (p == e) break;
            if (*p == '\\') {
                escaped_ = true;
                ++p;
                continue;
            }
            inString_ = false;
            ++p;
            if (depth_ == 0) {
                deliver(base, p);  // a string element
                return p;
            }
            continue;
        }
        // Inside a container only strings and nesting matter.
        if (depth_ > 0) {
            p = detail::nextStructural(p, e);
            if (p == e) break;
        }
        const char c = *p;
        if (c == '"') {
            inString_ = true;
        } else if (c == '[' || c == '{') {
            if (++depth_ > ElementSink::kDeepestElement) {
                stop();
                return e;
            }
        } else if (c == ']' || c == '}') {
            if (depth_ == 0) {
                deliver(base, p);  // a number or literal; the bracket is the array's
                return p;
            }
            if (--depth_ == 0) {
                deliver(base, p + 1);
                return p + 1;
            }
        } else if (depth_ == 0 && (c == ',' || isSpace(c))) {
            deliver(base, p);  // a number or literal
            return p;
        }
        ++p;
    }
    return p;
}

}  // namespace json
