// JSON values, a validating reader and the writer of tesk's JSON text rules
// (byte-ordered keys, caller's indent, HTML-safe escapes, shortest numbers).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/growbuffer.hpp"

namespace json {

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;

struct Value {
    std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data = nullptr;
    // Position of this member's key in its object in document order (for the
    // last occurrence of a key). Records use it to let the later of two keys
    // that match one field without regard to case win.
    uint32_t order = 0;

    bool isNull() const { return std::holds_alternative<std::nullptr_t>(data); }
    const bool* asBool() const { return std::get_if<bool>(&data); }
    const double* asNumber() const { return std::get_if<double>(&data); }
    const std::string* asString() const { return std::get_if<std::string>(&data); }
    const Array* asArray() const { return std::get_if<Array>(&data); }
    const Object* asObject() const { return std::get_if<Object>(&data); }
    Array* asArray() { return std::get_if<Array>(&data); }
    Object* asObject() { return std::get_if<Object>(&data); }
    // Member by exact key; nullptr when this is not an object or lacks it.
    const Value* get(std::string_view key) const;
};

// Parses one JSON text (RFC 8259; white space around it only). Duplicate keys
// keep their last value. Every number reads as the nearest double; a number
// beyond the double range, invalid UTF-8, a byte-order mark and nesting deeper
// than maxDepth are errors. The error is the reader's description of the fault.
std::expected<Value, std::string> parse(std::string_view text);

// The reader scans in blocks and may look up to this many bytes past the end;
// a GrowBuffer always has them.
inline constexpr size_t parsePadding = GrowBuffer::padding;
inline constexpr size_t maxDepth = 1024;

// Same as parse, but reads `text` where it lies instead of copying it first:
// it reserves parsePadding bytes of spare capacity when `text` lacks them
// (a no-op for buffers from os::readFile). The content is not changed.
std::expected<Value, std::string> parseInPlace(std::string& text);

// Same as parse, for a text followed by at least parsePadding readable bytes
// (whatever they hold), such as a piece of a GrowBuffer: read where it lies.
std::expected<Value, std::string> parseBorrowed(std::string_view text);

// A member picked out of an object's text by its key or, for a member of an
// object member, by both keys ("Project", "Name").
struct MemberPath {
    std::string_view key;
    std::string_view inner = {};
};

// A picked member as the reader sees it. Text points into the reader's own
// buffers and holds until the next reading on this thread.
struct Scalar {
    enum class Kind : uint8_t { Absent, Null, Bool, Number, String, Container };
    Kind kind = Kind::Absent;
    bool boolean = false;
    double number = 0;
    std::string_view text = {};
};

enum class Peeked : uint8_t {
    Object,  // the members were picked
    Null,    // the text is null: nothing was picked
    Other,   // another kind of value: nothing was picked
    Unread,  // parse must read it: it fails, or reads only a slower way
};

// Reads one text, followed by at least parsePadding readable bytes (as
// parseBorrowed), and fills out[i] with the member at paths[i], without
// building values: what parse would give for those members, a key that
// stands twice counting with its last value. The text is validated whole.
// A text that does not read, or whose picked numbers parse reads only by
// rewriting them (an integer beyond 64 bits, a "-0"), is Unread.
Peeked peekMembers(std::string_view text, std::span<const MemberPath> paths, std::span<Scalar> out);

// Same as parseInPlace, for a text the caller is done with: its memory is
// freed as soon as the reader no longer needs it, before the values are
// built, so a document of tens of megabytes is not held three times over
// (text, reader, values).
std::expected<Value, std::string> parseConsuming(std::string&& text);
// The same for a reply held in a GrowBuffer.
std::expected<Value, std::string> parseConsuming(GrowBuffer&& text);

// Where the elements of a text's top-level array go while the text arrives
// (see Reading).
class ElementSink {
public:
    virtual ~ElementSink() = default;
    // One element's text, in order, once its last byte is in; at least
    // parsePadding readable bytes follow it (parseBorrowed reads it where it
    // lies). False stops the splitting: nothing more is handed out, and
    // end(false) follows at once.
    virtual bool element(std::string_view text) = 0;
    // Called once: `whole` when the text was one array (white space around
    // it only) whose every element was handed out and taken. A text that is
    // anything else, or holds an element over kLargestElement bytes or nested
    // deeper than kDeepestElement, ends the splitting early with end(false);
    // the text is then for the usual reader, which says what is wrong with it.
    virtual void end(bool whole) = 0;

    static constexpr size_t kLargestElement = 1 << 20;
    static constexpr size_t kDeepestElement = 256;
};

inline constexpr size_t kNoLifting = static_cast<size_t>(-1);

// How a text that arrives in pieces is read on the way (IncomingText): its
// long strings lifted out, or its array split into elements, which then go
// to `elements` (only without lifting: each element is handed as it came).
struct Reading {
    Reading(size_t liftStringsFrom = kNoLifting) : liftStringsFrom(liftStringsFrom) {}  // NOLINT: a size reads as one
    size_t liftStringsFrom;
    std::shared_ptr<ElementSink> elements{};
};

class ArraySplitter;

// A JSON text that arrives in pieces, such as a command's output. String
// values of at least `liftStringsFrom` bytes are read into their own strings
// while their bytes come in and are not kept as text, so a log of a gigabyte
// is held once and is read by the time its last byte is in. In the text they
// leave a short stand-in. What was received can always be had back byte for
// byte: a character that was not escaped the way the usual writers escape it
// is remembered as it came.
class IncomingText {
public:
    static constexpr size_t kNoLifting = json::kNoLifting;
    explicit IncomingText(const Reading& reading = {});
    ~IncomingText();
    IncomingText(IncomingText&&) noexcept;
    IncomingText& operator=(IncomingText&&) noexcept;
    IncomingText(const IncomingText&) = delete;
    IncomingText& operator=(const IncomingText&) = delete;

    void append(std::string_view bytes);

    // The text as it is held: what was received, each taken string replaced
    // by its stand-in, the string still arriving left out.
    std::string_view view() const { return text_.view(); }
    size_t size() const { return text_.size(); }

    // Everything received, byte for byte.
    std::string received() const;
    // The same in a buffer, without a copy when nothing was taken.
    GrowBuffer takeReceived() &&;

private:
    // No more bytes come: a string still being taken goes back into the
    // text, as it came. Reading the text does this first.
    void finish();

    friend std::expected<Value, std::string> parseConsuming(IncomingText&& text);
    struct Taken;
    enum class At : uint8_t { Outside, InString, Taking, AfterTaken };
    enum class Outcome : uint8_t { More, Cut, Closed, Refused };

    bool beginTaking();
    Outcome take(const char*& p, const char* e);
    Outcome takeUnit(const char*& p, const char* e);
    void putBack();
    void settleTaken(bool asValue);

    GrowBuffer text_;
    size_t liftFrom_;
    bool confused_ = false;  // a backslash outside any string
    At at_ = At::Outside;
    size_t stringStart_ = 0;  // the open string's quote in text_
    bool escapeNext_ = false;
    bool keepAsText_ = false;  // the open string stays in the text
    std::unique_ptr<Taken> current_;  // the string being taken
    std::string space_;  // white space after a taken string, until what follows says whether it was a key
    std::vector<Taken> taken_;
    std::unique_ptr<ArraySplitter> splitter_;
};

// Reads a received text as parseConsuming does, with its taken strings put
// back at their stand-ins: the value and the errors are those of reading
// what was received.
std::expected<Value, std::string> parseConsuming(IncomingText&& text);

// Reads `text` as parseConsuming does, for documents whose top level is a long
// array: the elements are built into values one at a time and handed to
// `each` in order, so the whole array is never held as values (building
// them all costs more than reading the text). Before any element is built,
// `check` sees every element's kind (a value of that kind without content)
// and its index, and may refuse the document with a message, which is then
// the result. Returns the document's value when its top level is not an
// array (nothing was handed out), else null.
std::expected<Value, std::string> parseArrayLazily(
    GrowBuffer&& text, const std::function<std::expected<void, std::string>(size_t index, const Value& kind)>& check,
    const std::function<void(Value&&)>& each);

// The member of `object` that fills the record field `field`: the key equal to
// it, or else equal without regard to ASCII letter case; of several such keys
// the last one in the document. nullptr when there is none.
const Value* findField(const Object& object, std::string_view field);

// Appends `s` as a quoted JSON string with the escapes of the text rules.
void appendString(std::string& out, std::string_view s);
// Appends the shortest decimal form that reads back as `d`.
void appendNumber(std::string& out, double d);

// Writes `v` by the text rules with `indent` as the indent unit.
std::string write(const Value& v, std::string_view indent);
// Writes `v` on one line: no line feeds or indents, no space after a colon.
std::string writeCompact(const Value& v);

// Builds indented JSON text for records, member by member, in the layout the
// text rules give (for types that are not generic values).
class Writer {
public:
    explicit Writer(std::string_view indent) : indent_(indent) {}
    // A writer that puts everything on one line.
    static Writer oneLine() {
        Writer w("");
        w.oneLine_ = true;
        return w;
    }
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view k);  // before a member's value
    void string(std::string_view s);
    void boolean(bool b);
    void number(double d);
    void null();
    void value(const Value& v);
    std::string take() { return std::move(out_); }

private:
    void beforeValue();
    void newline(size_t depth);
    std::string indent_;
    std::string out_;
    // Per open container: whether it has members yet.
    std::vector<bool> hasMembers_;
    bool afterKey_ = false;
    bool oneLine_ = false;
};

}  // namespace json
