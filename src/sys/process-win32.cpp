// Windows side of the process's footing: standard handles that lead somewhere,
// no crash reports holding the process's memory, and the arguments in UTF-8.
#include "sys/process.hpp"

#include <cstdlib>
#include <cstring>
#include <windows.h>
#include <shellapi.h>

#include "text/utf8.hpp"

namespace process {
namespace {

std::string failure(std::string_view what, DWORD code = GetLastError()) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out(what);
    out += ": ";
    if (n > 0 && text != nullptr) {
        std::string described;
        utf8::appendUtf16(described, std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
        LocalFree(text);
        while (!described.empty() && (described.back() == '\n' || described.back() == '\r' || described.back() == '.'))
            described.pop_back();
        out += described;
    } else {
        out += "error " + std::to_string(code);
    }
    return out;
}

bool usable(HANDLE h) {
    // A handle the parent passed but closed, or never passed at all.
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
    SetLastError(NO_ERROR);
    return GetFileType(h) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// Ends the process at once, before the system would hand a crashed process
// (and the secrets in its memory) to Windows Error Reporting.
LONG WINAPI endOnCrash(EXCEPTION_POINTERS*) {
    TerminateProcess(GetCurrentProcess(), 1);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

std::expected<void, std::string> openStandardStreams() {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        if (usable(GetStdHandle(which))) continue;
        const HANDLE null = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr);
        if (null == INVALID_HANDLE_VALUE) return std::unexpected(failure("NUL"));
        if (!SetStdHandle(which, null)) {
            const DWORD code = GetLastError();
            CloseHandle(null);
            return std::unexpected(failure("NUL", code));
        }
    }
    return {};
}

std::expected<void, std::string> forbidCoreDumps() {
    // No dialog box for a crash or an unreadable drive; the process just ends.
    SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    // Error reporting starts from the unhandled-exception filter; ending the
    // process there means no report and no dump is made of it.
    SetUnhandledExceptionFilter(&endOnCrash);
    // Where error reporting still runs (a fail-fast end bypasses the filter),
    // it leaves the heap, where the secrets live, out of the report.
    using WerSetFlagsFn = HRESULT(WINAPI*)(DWORD);
    if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        // Through void(*)(), the cast that says the signature is known to differ.
        auto setFlags = reinterpret_cast<WerSetFlagsFn>(reinterpret_cast<void (*)()>(GetProcAddress(kernel, "WerSetFlags")));
        constexpr DWORD kNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
        if (setFlags != nullptr) setFlags(kNoHeap);
    }
    return {};
}

std::expected<Arguments, std::string> utf8Arguments(int, char**) {
    // main's argv went through the ANSI code page; the wide command line did not.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) return std::unexpected(failure("CommandLineToArgvW"));
    std::vector<std::string> args;
    args.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string arg;
        utf8::appendUtf16(arg, std::u16string_view(reinterpret_cast<const char16_t*>(wide[i])));
        args.push_back(std::move(arg));
    }
    LocalFree(wide);
    return std::expected<Arguments, std::string>(std::in_place, std::move(args));
}

}  // namespace process
