// The writer that produces tesk's JSON text layout byte for byte.
#include "json/json.hpp"

#include "text/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

}  // namespace

void appendString(std::string& out, std::string_view s) {
    out.push_back('"');
    // Bytes from plain up to i are pending: they need no change and are appended in one go by
    // flush. Each replacement must flush first and then set plain past the bytes it replaced, or
    // text would be lost or written twice.
    size_t plain = 0;  // start of the run of bytes copied as they are
    size_t i = 0;
    auto flush = [&] { out.append(s.data() + plain, i - plain); };
    while (i < s.size()) {
        unsigned char c = s[i];
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            // A length of 0 means no valid character starts here. The length test comes first
            // below, so s[i + 1] and s[i + 2] are read only when three bytes exist; masking with
            // 0xFE matches both A8 and A9 as the last byte.
            size_t len = utf8::decodeFront(s.substr(i)).length;
            // U+2028 and U+2029 end lines in JavaScript.
            bool separator = len == 3 && c == 0xE2 && (unsigned char)s[i + 1] == 0x80 &&
                             ((unsigned char)s[i + 2] & 0xFE) == 0xA8;
            if (len && !separator) {
                i += len;
                continue;
            }
            flush();
            if (separator) {
                out.append((unsigned char)s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
                i += 3;
            } else {
                // Only one byte is skipped, so decoding resumes at the very next byte and a valid
                // character after a bad byte is kept.
                out.append("\\ufffd");
                ++i;
            }
            plain = i;
            continue;
        }
        flush();
        switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:  // other control characters and < > &
            out.append("\\u00");
            out.push_back(hexDigits[c >> 4]);
            out.push_back(hexDigits[c & 0xF]);
        }
        plain = ++i;
    }
    flush();
    out.push_back('"');
}

void appendNumber(std::string& out, double d) {
    // Not reachable from parsed documents (the reader rejects numbers out of
    // range); JSON has no form for them, so they are written as null.
    if (!std::isfinite(d)) {
        out.append("null");
        return;
    }
    // Zero would otherwise fall below 1e-6 and get an exponent. It compares equal to -0, so the
    // sign has to come from signbit.
    if (d == 0) {
        out.append(std::signbit(d) ? "-0" : "0");
        return;
    }
    // The shortest digits that read back as d, as d.ddd e±x.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, res.ptr - buf);
    size_t ePos = sci.find('e');
    std::string_view mantissa = sci.substr(0, ePos);
    int exponent = 0;
    // from_chars rejects a leading plus, so that is stepped over, while a minus is left for it to
    // read: "e+21" gives 21 and "e-07" gives -7.
    std::from_chars(sci.data() + ePos + (sci[ePos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

    if (mantissa[0] == '-') {
        out.push_back('-');
        mantissa.remove_prefix(1);
    }
    char digits[32];
    size_t count = 0;
    for (char c : mantissa)
        if (c != '.') digits[count++] = c;

    double magnitude = std::fabs(d);
    // From 1e-6 up to but not including 1e21 numbers are written without an exponent: 1e-6 becomes
    // 0.000001, but 1e-7 stays 1e-7 and 1e21 becomes 1e+21.
    if (magnitude < 1e-6 || magnitude >= 1e21) {
        out.push_back(digits[0]);
        if (count > 1) {
            out.push_back('.');
            out.append(digits + 1, count - 1);
        }
        out.push_back('e');
        out.push_back(exponent < 0 ? '-' : '+');
        // Going through the integer drops the padding zero that to_chars puts in short exponents.
        out.append(std::to_string(std::abs(exponent)));
        return;
    }
    if (exponent < 0) {
        out.append("0.");
        // 0.00125 has digits 125 and exponent -3, so two zeros follow the point.
        out.append(size_t(-exponent - 1), '0');
        out.append(digits, count);
    } else if (size_t(exponent) + 1 >= count) {
        // A whole number: 1500 has digits 15 and exponent 3, so two zeros fill it up to four
        // places.
        out.append(digits, count);
        out.append(size_t(exponent) + 1 - count, '0');
    } else {
        // The point falls inside the digits: 12.5 has digits 125 and exponent 1, so two go before
        // it and one after.
        out.append(digits, size_t(exponent) + 1);
        out.push_back('.');
        out.append(digits + exponent + 1, count - size_t(exponent) - 1);
    }
}

std::string write(const Value& v, std::string_view indent) {
    Writer w(indent);
    w.value(v);
    return w.take();
}

std::string writeCompact(const Value& v) {
    Writer w = Writer::oneLine();
    w.value(v);
    return w.take();
}

void Writer::newline(size_t depth) {
    if (oneLine_) return;
    out_.push_back('\n');
    for (size_t i = 0; i < depth; ++i) out_.append(indent_);
}

// Runs before each key and value to place the comma and line break. A value right after its key
// gets neither, since the key already took them.
void Writer::beforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    // With no container open this is the top-level value, which nothing separates.
    if (hasMembers_.empty()) return;
    if (hasMembers_.back()) out_.push_back(',');
    hasMembers_.back() = true;
    newline(hasMembers_.size());
}

void Writer::beginObject() {
    beforeValue();
    out_.push_back('{');
    hasMembers_.push_back(false);
}

void Writer::endObject() {
    // Read before the pop, which leaves the parent's depth for the closing brace's indent. An
    // empty object stays {} with no line break.
    bool any = hasMembers_.back();
    hasMembers_.pop_back();
    if (any) newline(hasMembers_.size());
    out_.push_back('}');
}

void Writer::beginArray() {
    beforeValue();
    out_.push_back('[');
    hasMembers_.push_back(false);
}

void Writer::endArray() {
    bool any = hasMembers_.back();
    hasMembers_.pop_back();
    if (any) newline(hasMembers_.size());
    out_.push_back(']');
}

void Writer::key(std::string_view k) {
    beforeValue();
    appendString(out_, k);
    out_.append(oneLine_ ? ":" : ": ");
    afterKey_ = true;
}

void Writer::string(std::string_view s) {
    beforeValue();
    appendString(out_, s);
}

void Writer::boolean(bool b) {
    beforeValue();
    out_.append(b ? "true" : "false");
}

void Writer::number(double d) {
    beforeValue();
    appendNumber(out_, d);
}

void Writer::null() {
    beforeValue();
    out_.append("null");
}

void Writer::value(const Value& v) {
    if (const Object* o = v.asObject()) {
        beginObject();
        // The map iterates in byte order of the keys, so members come out sorted, not in document
        // order.
        for (const auto& [k, member] : *o) {
            key(k);
            value(member);
        }
        endObject();
    } else if (const Array* a = v.asArray()) {
        beginArray();
        for (const Value& item : *a) value(item);
        endArray();
    } else if (const std::string* s = v.asString()) {
        string(*s);
    } else if (const double* d = v.asNumber()) {
        number(*d);
    } else if (const bool* b = v.asBool()) {
        boolean(*b);
    } else {
        null();
    }
}

}  // namespace json
