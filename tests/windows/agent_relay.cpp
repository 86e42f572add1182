// A stand-in for the SSH agents Windows users run, for the tests of tesk.exe
// under Wine: it serves the agent protocol on a named pipe, as OpenSSH's
// agent service does, or as a window named Pageant that takes WM_COPYDATA
// requests, as Pageant does, and passes every request on to a real ssh-agent
// that the test makes reachable on a loopback TCP port.
//
//   agent_relay pipe \\.\pipe\NAME PORT
//   agent_relay pageant PORT
//
// Prints "ready" once it serves; ends when its standard input ends. Each
// request served is counted on standard error ("served N"), and as Pageant
// the name of each shared block asked to read ("block NAME").
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

namespace {

// Relays agent requests from a Windows client to an agent on loopback TCP. Both front ends, a pipe
// server with a thread for each client and a window procedure, collect one length-prefixed request
// and hand it to ask, which returns the reply in the same framing or nothing. The port is set in
// main before either front end starts and is only read afterwards. A separate thread watches
// standard input and ends the process, since both serving loops block.
unsigned short port = 0;
// Atomic because pipe clients are served on threads of their own and may finish requests at the
// same moment.
std::atomic<int> served{0};

// Reads the big-endian length that starts each message: bytes 00 00 01 02 give 258. The cast to
// unsigned char matters, as a signed byte of 0x80 or more would sign-extend and spoil the higher
// bits. The caller must have four bytes ready.
uint32_t lengthAt(const char* p) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// Loops because recv may hand over fewer bytes than asked for. A closed connection (0) or an error
// (negative) before n bytes have come counts as failure; n of 0 succeeds at once.
bool receiveAll(SOCKET s, char* p, size_t n) {
    while (n > 0) {
        int got = recv(s, p, static_cast<int>(n), 0);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// One request to the real agent, over a connection of its own; the answer
// with its length in front.
std::optional<std::string> ask(const std::string& request) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    std::optional<std::string> answer;
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        send(s, request.data(), static_cast<int>(request.size()), 0) == static_cast<int>(request.size())) {
        // The four length bytes stay at the front of the reply, so a body of 5 bytes makes a
        // 9-byte string that can go to the client unchanged.
        std::string out(4, '\0');
        if (receiveAll(s, out.data(), 4)) {
            const uint32_t n = lengthAt(out.data());
            out.resize(4 + n);
            // The answer is set only once the whole body is in, so a caller sees a complete reply
            // or none.
            if (n < 256 * 1024 && receiveAll(s, out.data() + 4, n)) answer = std::move(out);
        }
    }
    closesocket(s);
    // Counts answered requests only; a failed connection or a reply cut short leaves the number as
    // it was.
    if (answer) std::fprintf(stderr, "served %d\n", ++served);
    return answer;
}

// Fills the buffer over as many reads as it takes, since a byte-mode pipe keeps no message
// boundaries. A client that hangs up makes ReadFile fail, which ends the session.
bool readPipe(HANDLE pipe, char* p, DWORD n) {
    while (n > 0) {
        DWORD done = 0;
        if (!ReadFile(pipe, p, n, &done, nullptr) || done == 0) return false;
        p += done;
        n -= done;
    }
    return true;
}

// Owns the pipe instance handed over by servePipe and closes it on the way out. One client may
// send many requests in turn; a bad length, a failed read or write, or no answer from the agent
// ends its session.
void servePipeClient(HANDLE pipe) {
    for (;;) {
        std::string request(4, '\0');
        if (!readPipe(pipe, request.data(), 4)) break;
        const uint32_t n = lengthAt(request.data());
        // Checked before the string grows, so a client's length cannot ask for more than 256 KiB.
        if (n == 0 || n > 256 * 1024) break;
        request.resize(4 + n);
        if (!readPipe(pipe, request.data() + 4, n)) break;
        auto answer = ask(request);
        if (!answer) break;
        DWORD written = 0;
        if (!WriteFile(pipe, answer->data(), static_cast<DWORD>(answer->size()), &written, nullptr)) break;
    }
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

int servePipe(const std::wstring& name) {
    bool told = false;
    for (;;) {
        // Each turn makes a fresh instance of the same name, so another client can connect while
        // earlier ones are still being served.
        HANDLE pipe = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                       PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) {
            std::fprintf(stderr, "CreateNamedPipe failed: %lu\n", GetLastError());
            return 1;
        }
        // Told after the first instance exists, so a test that waits for the line finds a pipe to
        // open. The flush is needed because redirected output is buffered.
        if (!told) {
            std::printf("ready\n");
            std::fflush(stdout);
            told = true;
        }
        // A client may connect between the creation of the instance and this call.
        // ConnectNamedPipe then returns false with ERROR_PIPE_CONNECTED, which is a success here.
        if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED)
            std::thread(servePipeClient, pipe).detach();
        else
            CloseHandle(pipe);
    }
}

// Pageant answers only a block that its own user owns.
bool ownedByUs(HANDLE block) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(block, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    bool same = false;
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        char buffer[256];
        DWORD size = 0;
        if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size))
            same = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) != 0;
        CloseHandle(token);
    }
    // The owner SID points into the descriptor, so this must come after the comparison.
    LocalFree(descriptor);
    return same;
}

LRESULT CALLBACK pageant(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message != WM_COPYDATA) return DefWindowProcW(window, message, w, l);
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(l);
    if (copy->dwData != 0x804e50ba || copy->cbData == 0 ||
        static_cast<const char*>(copy->lpData)[copy->cbData - 1] != '\0')
        return 0;
    // Each block's name, for the test to see that no one could have picked it ahead.
    std::fprintf(stderr, "block %s\n", static_cast<const char*>(copy->lpData));
    HANDLE block = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, static_cast<const char*>(copy->lpData));
    if (block == nullptr) return 0;
    LRESULT result = 0;
    if (!ownedByUs(block)) {
        std::fprintf(stderr, "a block not owned by this user\n");
    } else if (auto* view = static_cast<char*>(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0))) {
        const uint32_t n = lengthAt(view);
        if (n > 0 && n <= 8192 - 4) {
            auto answer = ask(std::string(view, 4 + n));
            if (answer && answer->size() <= 8192) {
                std::memcpy(view, answer->data(), answer->size());
                result = 1;
            }
        }
        UnmapViewOfFile(view);
    }
    CloseHandle(block);
    return result;
}

int servePageant() {
    WNDCLASSW type{};
    type.lpfnWndProc = pageant;
    type.hInstance = GetModuleHandleW(nullptr);
    type.lpszClassName = L"Pageant";
    if (!RegisterClassW(&type)) return 1;
    HWND window = CreateWindowExW(0, L"Pageant", L"Pageant", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr,
                                  type.hInstance, nullptr);
    if (window == nullptr) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    WSADATA wsa;
    // Winsock must be started before ask opens its first socket.
    WSAStartup(MAKEWORD(2, 2), &wsa);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (!((mode == "pipe" && argc == 4) || (mode == "pageant" && argc == 3))) {
        std::fprintf(stderr, "usage: agent_relay pipe \\\\.\\pipe\\NAME PORT | agent_relay pageant PORT\n");
        return 2;
    }
    // The port is the last argument in both modes: argv[3] for a pipe, argv[2] for Pageant.
    port = static_cast<unsigned short>(std::atoi(argv[argc - 1]));
    // Ends with its standard input.
    std::thread([] {
        char c;
        DWORD n = 0;
        // Input bytes are thrown away; only the end of the stream or a read error leaves the loop.
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n > 0) {
        }
        // Ends the whole process from this thread, as the main one may be blocked waiting for a
        // client or a window message.
        ExitProcess(0);
    }).detach();
    if (mode == "pageant") return servePageant();
    const std::string name = argv[2];
    return servePipe(std::wstring(name.begin(), name.end()));
}
