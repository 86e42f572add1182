// The Windows twins of the SSH client's local sockets and agent relay,
// against the real Winsock and named pipes (Windows, or Wine in CI).
#include "sshclient/sshclient-platform.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform = sshclient::platform;

namespace {

void receiveWithin(SOCKET s, DWORD ms) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

// What one read on `s` gives: the bytes, "<closed>" at the end or on a reset,
// "<nothing>" when nothing came in time.
std::string readOnce(SOCKET s) {
    receiveWithin(s, 5000);
    char buffer[256];
    const int n = ::recv(s, buffer, sizeof buffer, 0);
    if (n > 0) return std::string(buffer, static_cast<size_t>(n));
    if (n == 0 || WSAGetLastError() != WSAETIMEDOUT) return "<closed>";
    return "<nothing>";
}

bool sendText(SOCKET s, const std::string& text) {
    return ::send(s, text.data(), static_cast<int>(text.size()), 0) == static_cast<int>(text.size());
}

class Win32PairTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { platform::startUp(); }
    void TearDown() override {
        platform::setPairListeningHook(nullptr);
        for (SOCKET s : strangers) ::closesocket(s);
    }

    // Another local program, of any user, connecting `count` times to the
    // pair's listener before the pair's own end does.
    void raceWithStrangers(int count) {
        platform::setPairListeningHook([this, count](unsigned short port) {
            for (int i = 0; i < count; ++i) {
                SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(port);
                ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << WSAGetLastError();
                strangers.push_back(s);
            }
        });
    }

    // Every stranger's connection was ended without a byte of the pair's.
    void expectStrangersShutOut() {
        for (SOCKET s : strangers) EXPECT_EQ(readOnce(s), "<closed>");
    }

    std::vector<SOCKET> strangers;
};

TEST_F(Win32PairTest, ConnectionsThatRaceThePairAreClosedAndItsEndsMeetEachOther) {
    for (int count : {1, 3}) {
        SCOPED_TRACE(std::to_string(count) + " strangers");
        raceWithStrangers(count);
        auto pair = platform::socketPair();
        ASSERT_TRUE(pair) << pair.error();
        ASSERT_EQ(strangers.size(), static_cast<size_t>(count));
        EXPECT_TRUE(sendText(pair->first, "ping"));
        EXPECT_EQ(readOnce(pair->second), "ping");
        EXPECT_TRUE(sendText(pair->second, "pong"));
        EXPECT_EQ(readOnce(pair->first), "pong");
        expectStrangersShutOut();
        ::closesocket(pair->first);
        ::closesocket(pair->second);
        for (SOCKET s : strangers) ::closesocket(s);
        strangers.clear();
    }
}

// OpenSSH's agent as a named pipe of the test's own: it counts the requests
// and answers each with an empty list of keys, or, hung, answers none until
// it is destroyed.
class PipeAgent {
public:
    explicit PipeAgent(bool answers)
        : name_(L"\\\\.\\pipe\\tesk-test-agent-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++instances)),
          answers_(answers) {
        pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                                 65536, 65536, 0, nullptr);
        if (pipe_ != INVALID_HANDLE_VALUE) thread_ = std::thread([this] { serve(); });
    }
    ~PipeAgent() {
        SetEvent(release_);
        // A pipe no client opened: one is opened to end the wait for it.
        if (!connected_) {
            HANDLE h = CreateFileW(name_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        }
        if (thread_.joinable()) thread_.join();
        CloseHandle(got_);
        CloseHandle(release_);
    }
    PipeAgent(const PipeAgent&) = delete;
    PipeAgent& operator=(const PipeAgent&) = delete;

    bool ready() const { return pipe_ != INVALID_HANDLE_VALUE; }
    std::string name() const { return std::string(name_.begin(), name_.end()); }
    int requests() const { return requests_; }
    bool waitForRequest() const { return WaitForSingleObject(got_, 10000) == WAIT_OBJECT_0; }
    // Whether the relay's side of the pipe is closed, within a few seconds;
    // asked only while the agent holds back an answer (its thread does no
    // I/O on the pipe then).
    bool clientClosed() const {
        for (int i = 0; i < 100; ++i) {
            if (!PeekNamedPipe(pipe_, nullptr, 0, nullptr, nullptr, nullptr) && GetLastError() == ERROR_BROKEN_PIPE)
                return true;
            Sleep(50);
        }
        return false;
    }

    // SSH_AGENT_IDENTITIES_ANSWER with no keys.
    static inline const std::string kAnswer{"\0\0\0\5\14\0\0\0\0", 9};

private:
    bool read(char* p, DWORD n) {
        while (n > 0) {
            DWORD done = 0;
            if (!ReadFile(pipe_, p, n, &done, nullptr) || done == 0) return false;
            p += done;
            n -= done;
        }
        return true;
    }
    void serve() {
        connected_ = ConnectNamedPipe(pipe_, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
        char head[4];
        while (connected_ && read(head, 4)) {
            const auto* b = reinterpret_cast<const unsigned char*>(head);
            std::string body(size_t(b[0]) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | size_t(b[3]), '\0');
            if (!read(body.data(), static_cast<DWORD>(body.size()))) break;
            ++requests_;
            SetEvent(got_);
            if (!answers_) {
                WaitForSingleObject(release_, INFINITE);
                break;
            }
            DWORD written = 0;
            if (!WriteFile(pipe_, kAnswer.data(), static_cast<DWORD>(kAnswer.size()), &written, nullptr)) break;
        }
        DisconnectNamedPipe(pipe_);
        CloseHandle(pipe_);
    }

    static inline std::atomic<int> instances{0};
    std::wstring name_;
    bool answers_;
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE got_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> connected_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// SSH_AGENTC_REQUEST_IDENTITIES.
const std::string kListKeys{"\0\0\0\1\13", 5};

TEST_F(Win32PairTest, TheAgentRelayAnswersOnlyItsOwnEnd) {
    PipeAgent agent(true);
    ASSERT_TRUE(agent.ready()) << GetLastError();
    raceWithStrangers(1);
    auto relay = platform::relayAgent(agent.name());
    ASSERT_NE(relay, nullptr);
    ASSERT_EQ(strangers.size(), 1u);
    // The stranger asks first and gets nothing.
    sendText(strangers[0], kListKeys);
    EXPECT_EQ(readOnce(strangers[0]), "<closed>");
    ASSERT_TRUE(sendText(relay->socket(), kListKeys));
    EXPECT_EQ(readOnce(relay->socket()), PipeAgent::kAnswer);
    EXPECT_EQ(agent.requests(), 1);
    ::closesocket(relay->socket());
}

// The end of a session does not wait on an agent that never answers.
TEST_F(Win32PairTest, AHungAgentDoesNotHoldUpTheEndOfTheRelay) {
    std::optional<PipeAgent> agent(std::in_place, false);
    ASSERT_TRUE(agent->ready()) << GetLastError();
    auto relay = platform::relayAgent(agent->name());
    ASSERT_NE(relay, nullptr);
    ASSERT_TRUE(sendText(relay->socket(), kListKeys));
    ASSERT_TRUE(agent->waitForRequest());
    // As libssh leaves it: its end closed with the session.
    ::closesocket(relay->socket());
    std::promise<void> ended;
    auto future = ended.get_future();
    std::thread ending([&relay, &ended] {
        relay.reset();
        ended.set_value();
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the relay waited for the agent";
    // The request was given up, not left to hang.
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        EXPECT_TRUE(agent->clientClosed());
    }
    // The agent gives up; a relay still waiting ends with it.
    agent.reset();
    ending.join();
}

}  // namespace
