// A JSON text read while it arrives: long string values are unescaped into
// their own strings as their bytes come in, so that by the time the last
// byte is in, only a short text is left to read. Everything received can be
// written back byte for byte, for the output of a failed command.
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "json/json-internal.hpp"
#include "json/json-scan.hpp"
#include "json/json-split.hpp"
#include "json/json.hpp"
#include "text/utf8.hpp"


namespace json {

namespace {

using detail::nextQuoteOrBackslash;
using detail::nextStop;

// How a string writes < > & U+2028 U+2029: as \u escapes or as they are;
// the first of them decides it.
enum class Html : uint8_t { Unknown, Escaped, Raw };

// A character of a taken string kept as it came.
struct Verbatim {
    size_t at;  // where it starts in the string's value
    uint8_t decodedLength;
    uint8_t rawLength;
    char raw[12];
};

constexpr size_t kLongestUnit = 12;  // a surrogate pair of \u escapes

bool isHtmlSensitive(uint32_t cp) { return cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029; }

// Whether `p` holds U+2028 or U+2029, which some writers escape like < > &.
bool isLineSeparator(const char* p, const char* e) {
    return e - p >= 3 && static_cast<unsigned char>(p[0]) == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
           (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
}

constexpr char hexDigits[] = "0123456789abcdef";

// The escape that writers of the usual kind use for `cp`, for a character
// that came escaped; empty when they write it as it is. `html` says whether
// this string escapes < > & U+2028 U+2029; the first of them decides it.
std::string_view usualEscape(uint32_t cp, Html& html, char (&buffer)[6]) {
    switch (cp) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: break;
    }
    if (isHtmlSensitive(cp)) {
        if (html == Html::Unknown) html = Html::Escaped;
        if (html == Html::Raw) return {};
    } else if (cp >= 0x20) {
        return {};
    }
    buffer[0] = '\\';
    buffer[1] = 'u';
    buffer[2] = hexDigits[cp >> 12 & 0xF];
    buffer[3] = hexDigits[cp >> 8 & 0xF];
    buffer[4] = hexDigits[cp >> 4 & 0xF];
    buffer[5] = hexDigits[cp & 0xF];
    return {buffer, 6};
}

// Writes `s` as the usual writer would between a string's quotes: the
// escapes of usualEscape, every other byte as it is (invalid UTF-8 too).
void appendUsual(std::string& out, std::string_view s, Html html) {
    const char* p = s.data();
    const char* const e = p + s.size();
    while (p < e) {
        const char* stop = nextStop(p, e);
        out.append(p, stop);
        p = stop;
        if (p == e) break;
        const unsigned char c = static_cast<unsigned char>(*p);
        uint32_t cp = c;
        size_t length = 1;
        if (c == 0xE2) {
            if (!isLineSeparator(p, e)) {
                out.push_back(*p++);
                continue;
            }
            cp = static_cast<unsigned char>(p[2]) == 0xA8 ? 0x2028 : 0x2029;
            length = 3;
        }
        char buffer[6];
        Html decided = html;
        const std::string_view escape = usualEscape(cp, decided, buffer);
        if (escape.empty()) out.append(p, length);
        else out.append(escape);
        p += length;
    }
}

}  // namespace

// A string value taken out of the text: its content as read, and what it
// takes to write it back as it came.
struct IncomingText::Taken {
    std::string value;
    Html html = Html::Unknown;
    // Characters that did not come as the usual writer writes them.
    std::vector<Verbatim> verbatims;
    // While it arrives: the start of a unit that the last piece cut, and how
    // much of the value is known to be valid UTF-8.
    std::string carry;
    size_t validated = 0;
    size_t standIn = 0;  // where its stand-in lies in the text
    size_t standInSize = 0;

    // Appends the string's content as it was received.
    void appendReceived(std::string& out) const {
        size_t from = 0;
        for (const Verbatim& v : verbatims) {
            appendUsual(out, std::string_view(value).substr(from, v.at - from), html);
            out.append(v.raw, v.rawLength);
            from = v.at + v.decodedLength;
        }
        appendUsual(out, std::string_view(value).substr(from), html);
    }
};

IncomingText::IncomingText(const Reading& reading) : liftFrom_(std::max<size_t>(reading.liftStringsFrom, 32)) {
    if (reading.elements && liftFrom_ == kNoLifting) splitter_ = std::make_unique<ArraySplitter>(reading.elements);
}
IncomingText::~IncomingText() = default;
IncomingText::IncomingText(IncomingText&&) noexcept = default;
IncomingText& IncomingText::operator=(IncomingText&&) noexcept = default;

void IncomingText::append(std::string_view bytes) {
    if (liftFrom_ == kNoLifting || confused_) {
        text_.append(bytes);
        if (splitter_) splitter_->scan(text_.view());
        return;
    }
    const char* p = bytes.data();
    const char* const e = p + bytes.size();
    while (p < e) {
        switch (at_) {
        case At::Outside: {
            const char* stop = nextQuoteOrBackslash(p, e);
            text_.append(std::string_view(p, static_cast<size_t>(stop - p)));
            p = stop;
            if (p == e) break;
            if (*p == '\\') {
                // Not valid JSON, and quotes may pair up otherwise than the
                // reader pairs them: nothing more is taken.
                confused_ = true;
                text_.append(std::string_view(p, static_cast<size_t>(e - p)));
                return;
            }
            stringStart_ = text_.size();
            text_.append("\"");
            ++p;
            at_ = At::InString;
            escapeNext_ = false;
            keepAsText_ = false;
            break;
        }
        case At::InString: {
            const char* const start = p;
            if (escapeNext_) {
                ++p;
                escapeNext_ = false;
            }
            bool closed = false;
            while (p < e) {
                p = nextQuoteOrBackslash(p, e);
                if (p == e) break;
                if (*p == '"') {
                    closed = true;
                    break;
                }
                if (e - p < 2) {
                    escapeNext_ = true;
                    p = e;
                    break;
                }
                p += 2;
            }
            text_.append(std::string_view(start, static_cast<size_t>(p - start)));
            if (!keepAsText_ && text_.size() - stringStart_ >= liftFrom_ && beginTaking()) break;
            if (closed) {
                text_.append("\"");
                ++p;
                at_ = At::Outside;
            }
            break;
        }
        case At::Taking: {
            const Outcome outcome = take(p, e);
            if (outcome == Outcome::Closed) {
                ++p;
                at_ = At::AfterTaken;
                space_.clear();
            } else if (outcome == Outcome::Refused) {
                putBack();
            }
            break;
        }
        case At::AfterTaken: {
            while (p < e && detail::isSpace(*p)) space_.push_back(*p++);
            if (p == e) break;
            // A key is not taken: it goes back as it came.
            settleTaken(*p != ':');
            break;
        }
        }
    }
}

bool IncomingText::beginTaking() {
    const char* const content = text_.data() + stringStart_ + 1;
    const char* p = content;
    const char* const e = text_.data() + text_.size();
    current_ = std::make_unique<Taken>();
    if (take(p, e) != Outcome::More) {
        current_.reset();
        keepAsText_ = true;
        return false;
    }
    // What was read of it is no longer needed as text.
    text_.truncate(stringStart_);
    escapeNext_ = false;
    at_ = At::Taking;
    return true;
}

IncomingText::Outcome IncomingText::take(const char*& p, const char* const e) {
    Taken& t = *current_;
    if (!t.carry.empty()) {
        // Finish the escape or character that the last piece cut.
        char joined[2 * kLongestUnit];
        const size_t carried = t.carry.size();
        const size_t added = std::min(static_cast<size_t>(e - p), kLongestUnit);
        std::memcpy(joined, t.carry.data(), carried);
        std::memcpy(joined + carried, p, added);
        const char* q = joined;
        // A unit is never longer than kLongestUnit: it is cut only when this
        // piece ends within it.
        const Outcome outcome = takeUnit(q, joined + carried + added);
        if (outcome == Outcome::Cut) {
            t.carry.assign(joined, carried + added);
            p += added;
            return Outcome::More;
        }
        // A unit taken from a carried start takes all of it.
        if (outcome == Outcome::Refused || q - joined < static_cast<ptrdiff_t>(carried))
            return Outcome::Refused;  // the carry still holds it
        t.carry.clear();
        p += (q - joined) - static_cast<ptrdiff_t>(carried);
    }
    const size_t grown = t.value.size() + static_cast<size_t>(e - p);
    if (t.value.capacity() < grown) t.value.reserve(std::max(grown, 2 * t.value.capacity()));
    Outcome outcome = Outcome::More;
    while (p < e) {
        const char* stop = nextStop(p, e);
        t.value.append(p, stop);
        p = stop;
        if (p == e) break;
        outcome = takeUnit(p, e);
        if (outcome == Outcome::Cut) {
            t.carry.assign(p, e);
            p = e;
            outcome = Outcome::More;
            break;
        }
        if (outcome != Outcome::More) break;
    }
    if (outcome == Outcome::Refused) return outcome;
    // UTF-8 is checked up to the last whole character, all of it once the
    // string is closed.
    size_t checkTo = t.value.size();
    if (outcome != Outcome::Closed) {
        for (size_t back = 1; back <= 3 && back <= checkTo - t.validated; ++back) {
            const unsigned char c = static_cast<unsigned char>(t.value[checkTo - back]);
            if ((c & 0xC0) == 0x80) continue;
            const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (length > back) checkTo -= back;
            break;
        }
    }
    if (!simdjson::validate_utf8(t.value.data() + t.validated, checkTo - t.validated)) return Outcome::Refused;
    t.validated = checkTo;
    // Characters written unusually are kept aside; when they take more room
    // than a quarter of the string, it is not worth taking.
    if (t.verbatims.size() > 1024 && t.verbatims.size() * sizeof(Verbatim) > t.value.size() / 4)
        return Outcome::Refused;
    return outcome;
}

// One unit at `p`, which is a byte nextStop stops at: a closing quote, an
// escape, a control character, < > & or a byte 0xE2. More when it was taken
// (`p` is past it), Cut when it goes on past `e` (`p` unchanged).
IncomingText::Outcome IncomingText::takeUnit(const char*& p, const char* const e) {
    Taken& t = *current_;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return Outcome::Closed;
    if (c < 0x20) return Outcome::Refused;
    auto verbatim = [&](const char* raw, size_t rawLength, size_t decodedLength) {
        Verbatim& v = t.verbatims.emplace_back();
        v.at = t.value.size() - decodedLength;
        v.decodedLength = static_cast<uint8_t>(decodedLength);
        v.rawLength = static_cast<uint8_t>(rawLength);
        std::memcpy(v.raw, raw, rawLength);
    };
    if (c != '\\') {
        size_t length = 1;
        if (c == 0xE2) {
            // What may still become U+2028 waits for its last byte.
            if (e - p == 1 || (e - p == 2 && static_cast<unsigned char>(p[1]) == 0x80)) return Outcome::Cut;
            if (!isLineSeparator(p, e)) {
                // Another character: the lead and the continuation bytes
                // that follow it (at least all of a carried start).
                const char* q = p + 1;
                while (q < e && q < p + 3 && (static_cast<unsigned char>(*q) & 0xC0) == 0x80) ++q;
                t.value.append(p, q);
                p = q;
                return Outcome::More;
            }
            length = 3;
        }
        // < > & U+2028 U+2029 as they are.
        if (t.html == Html::Unknown) t.html = Html::Raw;
        t.value.append(p, length);
        if (t.html == Html::Escaped) verbatim(p, length, length);
        p += length;
        return Outcome::More;
    }
    if (e - p < 2) return Outcome::Cut;
    uint32_t cp;
    size_t length = 2;
    switch (p[1]) {
    case '"': case '\\': case '/': cp = static_cast<unsigned char>(p[1]); break;
    case 'b': cp = '\b'; break;
    case 'f': cp = '\f'; break;
    case 'n': cp = '\n'; break;
    case 'r': cp = '\r'; break;
    case 't': cp = '\t'; break;
    case 'u': {
        if (e - p < 6) return Outcome::Cut;
        if (!detail::hex4(p + 2, e, cp)) return Outcome::Refused;
        length = 6;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return Outcome::Refused;
        if (cp >= 0xD800 && cp < 0xDC00) {
            if (e - p < 12) return Outcome::Cut;
            uint32_t low;
            if (p[6] != '\\' || p[7] != 'u' || !detail::hex4(p + 8, e, low) || low < 0xDC00 || low > 0xDFFF)
                return Outcome::Refused;
            cp = ((cp - 0xD800) << 10 | (low - 0xDC00)) + 0x10000;
            length = 12;
        }
        break;
    }
    default: return Outcome::Refused;
    }
    const size_t before = t.value.size();
    utf8::append(t.value, cp);
    char buffer[6];
    const std::string_view usual = usualEscape(cp, t.html, buffer);
    if (usual != std::string_view(p, length)) verbatim(p, length, t.value.size() - before);
    p += length;
    return Outcome::More;
}

void IncomingText::putBack() {
    std::string back = "\"";
    current_->appendReceived(back);
    // An escape cut by the end of a piece: the string goes on after it.
    const std::string& carry = current_->carry;
    escapeNext_ = carry.size() == 1 && carry[0] == '\\';
    back += carry;
    current_.reset();
    text_.append(back);
    keepAsText_ = true;
    at_ = At::InString;
}

void IncomingText::settleTaken(bool asValue) {
    if (asValue) {
        char standIn[32];
        const int n = std::snprintf(standIn, sizeof standIn, "\"\\u0000%zu\"", taken_.size());
        current_->standIn = text_.size();
        current_->standInSize = static_cast<size_t>(n);
        text_.append(std::string_view(standIn, static_cast<size_t>(n)));
        taken_.push_back(std::move(*current_));
    } else {
        std::string back = "\"";
        current_->appendReceived(back);
        back += '"';
        text_.append(back);
    }
    current_.reset();
    text_.append(space_);
    space_.clear();
    at_ = At::Outside;
}

std::string IncomingText::received() const {
    std::string out;
    size_t from = 0;
    for (const Taken& t : taken_) {
        out.append(text_.view().substr(from, t.standIn - from));
        out.push_back('"');
        t.appendReceived(out);
        out.push_back('"');
        from = t.standIn + t.standInSize;
    }
    out.append(text_.view().substr(from));
    if (at_ == At::Taking || at_ == At::AfterTaken) {
        out.push_back('"');
        current_->appendReceived(out);
        if (at_ == At::Taking) {
            out += current_->carry;
        } else {
            out.push_back('"');
            out += space_;
        }
    }
    return out;
}

void IncomingText::finish() {
    if (splitter_) {
        splitter_->end();
        splitter_.reset();
    }
    if (at_ == At::Taking) putBack();  // unterminated: the reader says so
    if (at_ == At::AfterTaken) settleTaken(true);
}

GrowBuffer IncomingText::takeReceived() && {
    finish();
    if (!taken_.empty() || at_ == At::Taking || at_ == At::AfterTaken) return GrowBuffer(received());
    return std::move(text_);
}

std::expected<Value, std::string> parseConsuming(IncomingText&& incoming) {
    IncomingText text = std::move(incoming);
    text.finish();
    // A stand-in must not be mistaken for a string of the document: when the
    // text holds "\u0000" other than in them, it is read as it came.
    size_t nuls = 0;
    const std::string_view view = text.text_.view();
    for (size_t at = view.find("\\u0000"); at != std::string_view::npos; at = view.find("\\u0000", at + 1)) ++nuls;
    if (text.confused_ || nuls != text.taken_.size()) {
        GrowBuffer received = std::move(text).takeReceived();
        return detail::readOwned(received, nullptr);
    }
    std::vector<std::string> values;
    values.reserve(text.taken_.size());
    for (IncomingText::Taken& t : text.taken_) values.push_back(std::move(t.value));
    text.taken_.clear();
    return detail::readOwned(text.text_, values.empty() ? nullptr : &values);
}

}  // namespace json
