// Windows side of running a program: the search of %PATH% with %PATHEXT%,
// CreateProcessW, and the wait for its end.
#include "sys/os-win32.hpp"

#include "sys/winargs.hpp"

#include <vector>

namespace os {

using namespace detail;

namespace {

bool isRegularFile(const std::wstring& path) {
    DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring environment(const wchar_t* name) {
    const wchar_t* v = _wgetenv(name);
    return v ? v : L"";
}

std::vector<std::wstring> splitList(const std::wstring& list) {
    std::vector<std::wstring> out;
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(L';', start);
        if (end == std::wstring::npos) end = list.size();
        std::wstring item = list.substr(start, end - start);
        // PATH entries may be quoted, to hold a ";".
        if (item.size() >= 2 && item.front() == L'"' && item.back() == L'"') item = item.substr(1, item.size() - 2);
        if (!item.empty()) out.push_back(std::move(item));
        start = end + 1;
    }
    return out;
}

bool iequal(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() &&
           CompareStringOrdinal(a.data(), int(a.size()), b.data(), int(b.size()), TRUE) == CSTR_EQUAL;
}

// A batch file runs through cmd.exe, which splits its command line by rules
// of its own: the quoting here would not hold, so one is never picked.
bool isBatch(std::wstring_view path) {
    return path.size() >= 4 && (iequal(path.substr(path.size() - 4), L".bat") || iequal(path.substr(path.size() - 4), L".cmd"));
}

std::optional<std::wstring> withExtension(const std::wstring& base, const std::vector<std::wstring>& exts) {
    for (const std::wstring& ext : exts) {
        std::wstring candidate = base + ext;
        if (!isBatch(candidate) && isRegularFile(candidate)) return candidate;
    }
    return std::nullopt;
}

std::expected<std::wstring, std::string> lookPath(std::string_view name) {
    auto wname = win32::wide(name);
    if (!wname) return std::unexpected("exec: \"" + std::string(name) + "\": invalid argument (not UTF-8)");
    std::wstring pathext = environment(L"PATHEXT");
    std::vector<std::wstring> exts = splitList(pathext.empty() ? L".COM;.EXE;.BAT;.CMD" : pathext);
    for (std::wstring& e : exts)
        if (!e.starts_with(L'.')) e.insert(0, 1, L'.');
    // A name that already ends in one of them is tried as it is first.
    std::vector<std::wstring> tries{L""};
    tries.insert(tries.end(), exts.begin(), exts.end());
    bool hasExt = false;
    for (const std::wstring& e : exts)
        if (wname->size() > e.size() && iequal(std::wstring_view(*wname).substr(wname->size() - e.size()), e)) hasExt = true;
    if (!hasExt) tries.erase(tries.begin());

    if (name.find_first_of("/\\:") != std::string_view::npos) {
        std::wstring w = *systemPath(name);
        if (auto found = withExtension(w, tries)) return *found;
        return std::unexpected("exec: \"" + std::string(name) + "\": file does not exist");
    }
    for (std::wstring dir : splitList(environment(L"PATH"))) {
        // Only absolute entries: "." or a relative one would resolve in
        // whatever directory the user happens to be in.
        bool absolute = (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) ||
                        dir.starts_with(L"\\\\") || dir.starts_with(L"//");
        if (!absolute) continue;
        if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
        if (auto found = withExtension(dir + *wname, tries)) return *found;
    }
    return std::unexpected("exec: \"" + std::string(name) + "\": executable file not found in %PATH%");
}

}  // namespace

ProgramResult runProgram(std::string_view name, const std::vector<std::string>& args) {
    ProgramResult result;
    auto path = lookPath(name);
    if (!path) {
        result.error = path.error();
        return result;
    }
    const std::string shownPath = programPath(*path);

    std::string line = winargs::commandLine(name, args);
    auto wline = win32::wide(line);
    if (!wline) {
        result.error = "fork/exec " + shownPath + ": invalid argument (not UTF-8)";
        return result;
    }

    // Only the ends the child gets are inheritable; the reading end and
    // every file of this process stay here.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE readRaw = nullptr, writeRaw = nullptr;
    if (!CreatePipe(&readRaw, &writeRaw, &inherit, 0)) {
        result.error = "pipe: " + win32::describe(GetLastError());
        return result;
    }
    File readEnd = adopt(readRaw), writeEnd = adopt(writeRaw);
    SetHandleInformation(readRaw, HANDLE_FLAG_INHERIT, 0);
    File nul = adopt(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));
    if (!nul) {
        result.error = "open NUL: " + win32::describe(GetLastError());
        return result;
    }

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = handleOf(nul);
    si.hStdOutput = writeRaw;
    si.hStdError = handleOf(nul);
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessW(path->c_str(), wline->data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    DWORD startErr = GetLastError();
    writeEnd = File{};
    nul = File{};
    if (!started) {
        result.error = "fork/exec " + shownPath + ": " + win32::describe(startErr);
        return result;
    }
    result.started = true;
    Handle process(pi.hProcess), thread(pi.hThread);

    auto output = readHandle(handleOf(readEnd), "pipe");
    readEnd = File{};
    if (output) result.output = std::move(*output);

    DWORD code = 0;
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &code)) {
        result.error = "wait: " + win32::describe(GetLastError());
        result.exitStatus = 1;
        return result;
    }
    // Windows has no signals: an exception or a kill ends a program with a
    // status of its own (0xC0000005, 1), shown as a number like any other.
    result.exitStatus = int(code);
    if (code != 0) result.error = "exit status " + std::to_string(code);
    return result;
}

}  // namespace os
