// The user's SSH agent on Windows. libssh's agent code opens the Unix socket
// SSH_AUTH_SOCK names; Windows users keep their keys in OpenSSH's agent,
// which listens on a named pipe, or in Pageant, which takes each request as a
// WM_COPYDATA message naming a block of shared memory. Both speak the agent
// protocol (a 32-bit big-endian length, then the message), so a thread takes
// libssh's requests from one end of a socket pair, one at a time, and writes
// each answer back.
#include "sshclient/sshclient-platform.hpp"

#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sshclient::platform {

namespace {

// Past this an agent message is not one: the relay ends rather than read on.
constexpr uint32_t kLargestMessage = 256 * 1024;
// What libssh is told when the agent did not answer: SSH_AGENT_FAILURE.
constexpr char kFailure[] = {0, 0, 0, 1, 5};

// The default pipe of OpenSSH's agent (the ssh-agent service).
constexpr const wchar_t* kOpenSshPipe = L"\\\\.\\pipe\\openssh-ssh-agent";

// Pageant's window, the tag of its requests and the size of the shared
// block, which holds a request and then its answer.
constexpr const wchar_t* kPageantWindow = L"Pageant";
constexpr ULONG_PTR kPageantCopyData = 0x804e50ba;
constexpr uint32_t kPageantBlock = 8192;
// Pageant may wait for the user to confirm a key's use.
constexpr UINT kPageantPatienceMs = 120'000;

uint32_t lengthAt(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

std::wstring wide(const std::string& text) {
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// One request, with its length in front, and the agent's answer the same
// way; nothing when the agent did not answer.
class Agent {
public:
    virtual ~Agent() = default;
    virtual std::optional<std::string> exchange(const std::string& request) = 0;
};

class PipeAgent final : public Agent {
public:
    explicit PipeAgent(HANDLE pipe) : pipe_(pipe) {}
    ~PipeAgent() override { CloseHandle(pipe_); }

    std::optional<std::string> exchange(const std::string& request) override {
        if (!writeAll(request.data(), request.size())) return std::nullopt;
        std::string answer(4, '\0');
        if (!readAll(answer.data(), 4)) return std::nullopt;
        const uint32_t n = lengthAt(answer.data());
        if (n == 0 || n > kLargestMessage) return std::nullopt;
        answer.resize(4 + n);
        if (!readAll(answer.data() + 4, n)) return std::nullopt;
        return answer;
    }

private:
    bool writeAll(const char* p, size_t n) {
        while (n > 0) {
            DWORD done = 0;
            if (!WriteFile(pipe_, p, static_cast<DWORD>(n), &done, nullptr) || done == 0) return false;
            p += done;
            n -= done;
        }
        return true;
    }
    bool readAll(char* p, size_t n) {
        while (n > 0) {
            DWORD done = 0;
            if (!ReadFile(pipe_, p, static_cast<DWORD>(n), &done, nullptr) || done == 0) return false;
            p += done;
            n -= done;
        }
        return true;
    }
    HANDLE pipe_;
};

// The process's user, as the owner of the shared block: Pageant answers only
// requests whose block its own user owns.
class UserSid {
public:
    UserSid() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        buffer_.resize(size);
        if (size == 0 || !GetTokenInformation(token, TokenUser, buffer_.data(), size, &size)) buffer_.clear();
        CloseHandle(token);
    }
    PSID get() const {
        return buffer_.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(buffer_.data())->User.Sid;
    }

private:
    std::vector<unsigned char> buffer_;
};

class PageantAgent final : public Agent {
public:
    std::optional<std::string> exchange(const std::string& request) override {
        if (request.size() > kPageantBlock) return std::nullopt;
        // Looked for at each request: Pageant may have been restarted.
        HWND window = FindWindowW(kPageantWindow, kPageantWindow);
        if (window == nullptr || user_.get() == nullptr) return std::nullopt;
        // The block's owner is set; its access list is the process's default
        // (the user and the system only).
        SECURITY_DESCRIPTOR descriptor;
        if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
            !SetSecurityDescriptorOwner(&descriptor, user_.get(), FALSE))
            return std::nullopt;
        SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
        const auto made = makeBlock(attributes);
        if (!made) return std::nullopt;
        const auto& [block, name] = *made;
        std::optional<std::string> answer;
        if (auto* view = static_cast<char*>(MapViewOfFile(block, FILE_MAP_WRITE, 0, 0, 0))) {
            // The view holds the whole block, or the answer is not read from it.
            MEMORY_BASIC_INFORMATION region{};
            if (VirtualQuery(view, &region, sizeof region) == sizeof region && region.RegionSize >= kPageantBlock) {
                std::memcpy(view, request.data(), request.size());
                COPYDATASTRUCT copy{kPageantCopyData, static_cast<DWORD>(name.size() + 1),
                                    const_cast<char*>(name.c_str())};
                DWORD_PTR result = 0;
                if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_ABORTIFHUNG,
                                        kPageantPatienceMs, &result) != 0 &&
                    result != 0) {
                    const uint32_t n = lengthAt(view);
                    if (n > 0 && n <= kPageantBlock - 4) answer.emplace(view, 4 + n);
                }
            }
            UnmapViewOfFile(view);
        }
        CloseHandle(block);
        return answer;
    }

private:
    // A new block under a name no other program can have picked ahead: the
    // process id and 128 random bits. A block of that name that exists
    // already is someone else's, who could read the request and write the
    // answer: it is never used.
    static std::optional<std::pair<HANDLE, std::string>> makeBlock(SECURITY_ATTRIBUTES& attributes) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            unsigned char random[16];
            if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
                return std::nullopt;
            char pid[16];
            std::snprintf(pid, sizeof pid, "%08lx", static_cast<unsigned long>(GetCurrentProcessId()));
            std::string name = std::string("PageantRequest") + pid;
            for (unsigned char b : random) {
                name += "0123456789abcdef"[b >> 4];
                name += "0123456789abcdef"[b & 15];
            }
            HANDLE block =
                CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, kPageantBlock, name.c_str());
            if (block == nullptr) return std::nullopt;
            if (GetLastError() != ERROR_ALREADY_EXISTS) return std::pair<HANDLE, std::string>(block, std::move(name));
            CloseHandle(block);
        }
        return std::nullopt;
    }

    UserSid user_;
};

bool receiveAll(socket_t s, char* p, size_t n) {
    while (n > 0) {
        const long got = receive(s, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool sendAll(socket_t s, const char* p, size_t n) {
    while (n > 0) {
        const long sent = sendSome(s, p, n);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<size_t>(sent);
    }
    return true;
}

// What the relay's thread works on. It is the thread's as much as the
// relay's, so that a thread still waiting for a hung agent can be left to end
// on its own.
struct RelayState {
    RelayState(socket_t end, std::unique_ptr<Agent> a) : ours(end), agent(std::move(a)) {}
    ~RelayState() { closeSocket(ours); }
    RelayState(const RelayState&) = delete;
    RelayState& operator=(const RelayState&) = delete;

    socket_t ours;
    std::unique_ptr<Agent> agent;
};

void serve(RelayState& state) {
    for (;;) {
        std::string request(4, '\0');
        if (!receiveAll(state.ours, request.data(), 4)) return;
        const uint32_t n = lengthAt(request.data());
        if (n == 0 || n > kLargestMessage) return;
        request.resize(4 + n);
        if (!receiveAll(state.ours, request.data() + 4, n)) return;
        const auto answer = state.agent->exchange(request);
        const bool sent = answer ? sendAll(state.ours, answer->data(), answer->size())
                                 : sendAll(state.ours, kFailure, sizeof kFailure);
        if (!sent) return;
    }
}

// How long the end of a relay waits for its thread. libssh has closed its end
// by then, so no answer is awaited: the request in flight on a pipe is
// cancelled, and the wait only lets the thread close its handles before the
// session is gone, which takes milliseconds. Past it the thread is left to
// end on its own: a Pageant request cannot be cancelled and ends when Pageant
// answers or after kPageantPatienceMs, and that wait is not the user's.
constexpr DWORD kRelayEndWaitMs = 1000;
// How often the cancel is repeated within that wait, for a pipe request the
// thread began just after the last one.
constexpr DWORD kRelayCancelEveryMs = 50;

class Relay final : public AgentRelay {
public:
    // Null when no thread could be started.
    static std::unique_ptr<Relay> start(std::pair<socket_t, socket_t> ends, std::unique_ptr<Agent> agent) {
        auto state = std::make_shared<RelayState>(ends.second, std::move(agent));
        auto* threads = new std::shared_ptr<RelayState>(state);
        HANDLE thread = CreateThread(nullptr, 0, run, threads, 0, nullptr);
        if (thread == nullptr) {
            delete threads;
            closeSocket(ends.first);
            return nullptr;
        }
        return std::unique_ptr<Relay>(new Relay(ends.first, std::move(state), thread));
    }
    ~Relay() override {
        // libssh has closed its end with the session; this only makes sure.
        ::shutdown(state_->ours, SD_BOTH);
        for (DWORD waited = 0; waited < kRelayEndWaitMs; waited += kRelayCancelEveryMs) {
            CancelSynchronousIo(thread_);
            if (WaitForSingleObject(thread_, kRelayCancelEveryMs) == WAIT_OBJECT_0) break;
        }
        CloseHandle(thread_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    socket_t socket() const override { return theirs_; }

private:
    Relay(socket_t theirs, std::shared_ptr<RelayState> state, HANDLE thread)
        : theirs_(theirs), state_(std::move(state)), thread_(thread) {}

    static DWORD WINAPI run(void* state) {
        std::unique_ptr<std::shared_ptr<RelayState>> mine(static_cast<std::shared_ptr<RelayState>*>(state));
        serve(**mine);
        return 0;
    }

    socket_t theirs_;
    std::shared_ptr<RelayState> state_;
    HANDLE thread_;
};

HANDLE openPipe(const std::wstring& name) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        HANDLE pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        // Every instance busy: wait a moment for one.
        if (GetLastError() != ERROR_PIPE_BUSY || !WaitNamedPipeW(name.c_str(), 2000)) break;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

std::unique_ptr<AgentRelay> relayAgent(const std::string& pipe) {
    std::unique_ptr<Agent> agent;
    if (!pipe.empty()) {
        if (HANDLE h = openPipe(wide(pipe)); h != INVALID_HANDLE_VALUE) agent = std::make_unique<PipeAgent>(h);
    } else {
        // SSH_AUTH_SOCK set: the user chose that agent, as libssh reaches it.
        if (GetEnvironmentVariableW(L"SSH_AUTH_SOCK", nullptr, 0) > 0) return nullptr;
        if (HANDLE h = openPipe(kOpenSshPipe); h != INVALID_HANDLE_VALUE)
            agent = std::make_unique<PipeAgent>(h);
        else if (FindWindowW(kPageantWindow, kPageantWindow) != nullptr)
            agent = std::make_unique<PageantAgent>();
    }
    if (!agent) return nullptr;
    auto ends = socketPair();
    if (!ends) return nullptr;
    return Relay::start(*ends, std::move(agent));
}

}  // namespace sshclient::platform
