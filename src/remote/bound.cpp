#include "remote/bound.hpp"

#include <charconv>
#include <string>

#include "term/forms.hpp"
#include "term/style.hpp"

Result<std::optional<std::chrono::seconds>> secondsSetting(std::string_view name, std::string_view value) {
    if (value.empty()) return std::nullopt;
    unsigned seconds = 0;
    const char* end = value.data() + value.size();
    auto [stop, ec] = std::from_chars(value.data(), end, seconds);
    if (ec != std::errc() || stop != end || seconds == 0 || seconds > kMostSeconds)
        return failed({name, " must be a whole number of seconds from 1 to ", std::to_string(kMostSeconds), ", not \"",
                       style::showControls(value), "\""});
    return std::chrono::seconds(seconds);
}

RunBound::RunBound(std::chrono::seconds limit)
    : limit_(limit), start_(Clock::now()), askedBefore_(forms::timeAsked()) {}

RunBound::Clock::time_point RunBound::end() const {
    return start_ + limit_ + (forms::timeAsked() - askedBefore_);
}

std::chrono::seconds RunBound::left() const {
    const auto left = std::chrono::ceil<std::chrono::seconds>(end() - Clock::now());
    return left > std::chrono::seconds::zero() ? left : std::chrono::seconds::zero();
}

Failure RunBound::failure() const {
    return failed({"Failed: no answer within ", std::to_string(limit_.count()), " s (--timeout)"}).error();
}
