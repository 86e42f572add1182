// How long the work on one remote may take in all (--timeout): a time
// setting's value in whole seconds, and the clock of one remote's work that
// stands still while the user is asked something.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "styling/failure.hpp"

// The most a time setting takes: a day.
inline constexpr unsigned kMostSeconds = 86400;

// `value` as the time setting `name` (an option or a variable, as its error
// names it): a whole number of seconds from 1 to kMostSeconds, nothing when
// it is empty.
Result<std::optional<std::chrono::seconds>> secondsSetting(std::string_view name, std::string_view value);

// The time one remote's work may take, counted from the bound's making. The
// time questions are on the terminal (asked by any thread, or waiting for
// their turn) is not counted: it is added on, so the end moves later while
// the user answers.
class RunBound {
public:
    using Clock = std::chrono::steady_clock;
    explicit RunBound(std::chrono::seconds limit);

    Clock::time_point end() const;
    bool passed() const { return Clock::now() >= end(); }
    // The time left, in whole seconds rounded up (none once it has passed).
    std::chrono::seconds left() const;
    // What a remote whose bound has passed fails with.
    Failure failure() const;

private:
    std::chrono::seconds limit_;
    Clock::time_point start_;
    Clock::duration askedBefore_;  // question time already spent at the start
};
