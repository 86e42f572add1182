// Splitting a top-level array into its elements while its text arrives, for
// IncomingText: each element is handed to the sink once its last byte is in.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "json/json.hpp"

namespace json {

class ArraySplitter {
public:
    explicit ArraySplitter(std::shared_ptr<ElementSink> sink) : sink_(std::move(sink)) {}
    ~ArraySplitter();
    ArraySplitter(const ArraySplitter&) = delete;
    ArraySplitter& operator=(const ArraySplitter&) = delete;

    // Reads on in `text`, the whole text so far (the earlier bytes as they
    // were).
    void scan(std::string_view text);
    // The text is complete.
    void end();

private:
    enum class State : unsigned char { Before, First, Next, InElement, AfterElement, Done, Off };
    const char* scanElement(const char* p, const char* e, const char* base);
    void deliver(const char* base, const char* end);
    void stop();

    std::shared_ptr<ElementSink> sink_;
    State state_ = State::Before;
    size_t pos_ = 0;  // how far the text is read
    size_t elementStart_ = 0;
    size_t depth_ = 0;  // of brackets and braces in the element
    bool inString_ = false;
    bool escaped_ = false;  // the byte before was a backslash in a string
    bool ended_ = false;  // the sink was told
};

}  // namespace json
