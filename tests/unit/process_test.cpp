// The process's own footing: closed standard descriptors, core dumps and the
// way out when memory runs out. Each case runs in a child of its own, since
// all three change the process for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "sys/process.hpp"

namespace {

// Ends the child with 0 when `failure` is empty, else prints it and ends with 1.
[[noreturn]] void finish(const std::string& failure) {
    std::fputs(failure.c_str(), stderr);
    std::_Exit(failure.empty() ? 0 : 1);
}

bool isNullDevice(int fd) {
    struct stat st {}, null {};
    return fstat(fd, &st) == 0 && stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}

TEST(StandardStreams, ClosedOnesAreOpenedOnTheNullDeviceAndOpenOnesKept) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::vector<std::vector<int>> cases = {{}, {0}, {1}, {2}, {0, 2}, {1, 2}, {0, 1, 2}};
    for (const auto& closed : cases) {
        std::string name;
        for (int fd : closed) name += std::to_string(fd) + " ";
        auto child = [&] {
            // Every descriptor starts as a pipe, so one kept is told apart.
            int pipes[2];
            if (pipe(pipes) != 0) finish("pipe");
            for (int fd = 0; fd <= 2; ++fd) dup2(pipes[0], fd);
            for (int fd : closed) close(fd);
            if (auto opened = process::openStandardStreams(); !opened) finish(opened.error());
            std::string failure;
            for (int fd = 0; fd <= 2; ++fd) {
                const bool wasClosed = std::find(closed.begin(), closed.end(), fd) != closed.end();
                if (wasClosed != isNullDevice(fd)) failure += "descriptor " + std::to_string(fd) + " is wrong; ";
            }
            // The next file opened no longer takes a standard number.
            const int next = open("/dev/null", O_RDONLY);
            if (next <= 2) failure += "a new file got descriptor " + std::to_string(next);
            finish(failure);
        };
        EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^$") << "closed: " << name;
    }
}

TEST(CoreDumps, TurnedOffWhateverTheInheritedLimit) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto child = [] {
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        setrlimit(RLIMIT_CORE, &unlimited);
        prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        if (auto forbidden = process::forbidCoreDumps(); !forbidden) finish(forbidden.error());
        rlimit now{};
        getrlimit(RLIMIT_CORE, &now);
        std::string failure;
        if (now.rlim_cur != 0 || now.rlim_max != 0) failure += "core size limit is not 0; ";
        if (prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) failure += "still dumpable";
        finish(failure);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "^$");
}

#if defined(__SANITIZE_ADDRESS__)
#define TESK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESK_ASAN 1
#endif
#endif

void reportExhausted() {
    std::fputs("exhausted\n", stderr);
    std::_Exit(7);
}

void allocateTooMuch() {
    // More than any machine has: the allocation fails at once.
    volatile size_t huge = size_t{1} << 62;
    char* p = new char[huge];
    p[0] = 1;
    std::printf("%p", static_cast<void*>(p));
}

TEST(OutOfMemory, EveryThreadEndsThroughTheHandler) {
#ifdef TESK_ASAN
    GTEST_SKIP() << "the sanitizer's allocator reports the failure itself";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto onMain = [] {
        process::onOutOfMemory(&reportExhausted, 64 * 1024, 3);
        allocateTooMuch();
        finish("the allocation came back");
    };
    EXPECT_EXIT(onMain(), testing::ExitedWithCode(7), "^exhausted\n$");

    // A thread of its own: no std::bad_alloc escapes to terminate the process.
    auto onThread = [] {
        process::onOutOfMemory(&reportExhausted, 64 * 1024, 3);
        std::thread([] { allocateTooMuch(); }).join();
        finish("the allocation came back");
    };
    EXPECT_EXIT(onThread(), testing::ExitedWithCode(7), "^exhausted\n$");

    // nothrow new asks the handler too, rather than handing back null.
    auto noThrow = [] {
        process::onOutOfMemory(&reportExhausted, 64 * 1024, 3);
        volatile size_t huge = size_t{1} << 62;
        char* p = new (std::nothrow) char[huge];
        finish(p ? "got memory" : "got null");
    };
    EXPECT_EXIT(noThrow(), testing::ExitedWithCode(7), "^exhausted\n$");

    // A handler that runs out itself ends with the status given.
    auto twice = [] {
        process::onOutOfMemory([] { allocateTooMuch(); }, 64 * 1024, 3);
        allocateTooMuch();
        finish("the allocation came back");
    };
    EXPECT_EXIT(twice(), testing::ExitedWithCode(3), "^$");
}

}  // namespace
