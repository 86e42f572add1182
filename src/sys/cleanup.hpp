// Files that must not outlive a run the user cut short: a temporary copy of
// what a server handed us is removed when a signal ends the program.
#pragma once

#include <string>

namespace cleanup {

// While held, SIGINT, SIGTERM and SIGHUP first remove `path`, then end the
// program as the signal would have without it (a handler installed before
// runs too). A signal the process ignores stays ignored. One at a time.
class RemoveOnSignal {
public:
    explicit RemoveOnSignal(std::string path);
    ~RemoveOnSignal();
    RemoveOnSignal(const RemoveOnSignal&) = delete;
    RemoveOnSignal& operator=(const RemoveOnSignal&) = delete;

private:
    std::string path_;
};

}  // namespace cleanup
