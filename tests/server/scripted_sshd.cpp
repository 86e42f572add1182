// Test program: an SSH server on 127.0.0.1 that does what a test asks, for the
// behaviours a real sshd does not show on demand (exit by signal, a channel
// closed without exit status, a chosen host key, a stall, a dropped link).
//
//   scripted_sshd --hostkey FILE [--hostkey FILE...] [--password PW]
//                 [--stall-handshake SECONDS] [--port N] [--hostile garbage|kex|auth]
//                 [--script SCRIPT]
//
// --script runs SCRIPT for every exec request, whatever command it names (a
// server whose agent answers what the test wants). --port listens on that port instead of one the system picks. --hostile
// breaks every connection on purpose: "garbage" answers with text that is no
// SSH banner and hangs up, "kex" sends a banner, reads the client's first key
// exchange packet and hangs up, "auth" hangs up at the first authentication
// request.
//
// Prints "port N" on standard output once it listens, then serves each
// connection in a child process. Password authentication only. The command of
// the "exec" request is a script of actions separated by ";":
//
//   out:TEXT    TEXT on the standard output stream (\n \r \t \\ \xHH escapes)
//   outby:N:TEXT
//               the same in packets of N bytes
//   err:TEXT    TEXT on the standard error stream (extended data)
//   stdin       reads the command's input up to a line feed and writes it back
//               as "stdin:[...]" with escapes
//   read        reads the command's input up to a line feed, silently, as a
//               program reading a password does (waits for ever without one)
//   pty         writes "pty TERM COLS ROWS PXWIDTH PXHEIGHT" of the pty request
//   status:N    sends exit-status N
//   signal:NAME[:MESSAGE[:core]]
//               sends exit-signal NAME with the message and core flag
//               (both with the escapes of out:)
//   drop        ends the connection at once, without closing the channel
//   reset       the same with a TCP reset, as a peer that crashed or a
//               middlebox that gave up: the client's next write fails
//   bulk:N      N bytes on the standard output stream: lines of 64 bytes,
//               "0-9a-zA-Z-" and a line feed, the last one cut short
//
// After the last action the channel gets EOF and is closed. A script that
// starts with "early:" is run, and the channel closed, before the exec
// request is answered.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/server.h>

// The message API is the short way to script a server; libssh marks parts of
// it deprecated in favour of callbacks.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

struct Options {
    std::vector<std::string> hostKeys;
    std::string password = "pw";
    int stallSeconds = 0;
    int port = 0;
    std::string hostile;
    std::string script;  // for every exec request when set
};

struct PtyRequest {
    std::string term;
    int cols = 0, rows = 0, pxWidth = 0, pxHeight = 0;
};

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "scripted_sshd: %s\n", why.c_str());
    std::exit(2);
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'n') out += '\n';
        else if (c == 'r') out += '\r';
        else if (c == 't') out += '\t';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

std::string escape(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\\') out += "\\\\";
        else if (c < 32 || c >= 127) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char sep, size_t maxParts = 0) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = s.find(sep, start);
        if (at == std::string::npos || (maxParts != 0 && parts.size() + 1 == maxParts)) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, at - start));
        start = at + 1;
    }
}

void writeAll(ssh_channel channel, const std::string& text, bool toStderr) {
    size_t done = 0;
    while (done < text.size()) {
        int n = toStderr ? ssh_channel_write_stderr(channel, text.data() + done, uint32_t(text.size() - done))
                         : ssh_channel_write(channel, text.data() + done, uint32_t(text.size() - done));
        if (n <= 0) return;
        done += size_t(n);
    }
}

void runScript(ssh_session session, ssh_channel channel, const std::string& script, const PtyRequest& pty) {
    for (const std::string& action : split(script, ';')) {
        if (action.starts_with("out:")) {
            writeAll(channel, unescape(action.substr(4)), false);
        } else if (action.starts_with("outby:")) {
            // One packet per piece, so the client sees the text cut there.
            char* rest = nullptr;
            const size_t piece = std::max<size_t>(1, std::strtoul(action.c_str() + 6, &rest, 10));
            const std::string text = unescape(*rest == ':' ? std::string(rest + 1) : std::string());
            for (size_t at = 0; at < text.size(); at += piece) writeAll(channel, text.substr(at, piece), false);
        } else if (action.starts_with("err:")) {
            writeAll(channel, unescape(action.substr(4)), true);
        } else if (action == "stdin") {
            std::string got;
            char c;
            while (ssh_channel_read(channel, &c, 1, 0) == 1) {
                got += c;
                if (c == '\n') break;
            }
            writeAll(channel, "stdin:[" + escape(got) + "]\n", false);
        } else if (action == "read") {
            char c;
            while (ssh_channel_read(channel, &c, 1, 0) == 1 && c != '\n') {
            }
        } else if (action == "pty") {
            writeAll(channel,
                     "pty " + pty.term + " " + std::to_string(pty.cols) + " " + std::to_string(pty.rows) + " " +
                         std::to_string(pty.pxWidth) + " " + std::to_string(pty.pxHeight) + "\n",
                     false);
        } else if (action.starts_with("status:")) {
            ssh_channel_request_send_exit_status(channel, std::atoi(action.c_str() + 7));
        } else if (action.starts_with("signal:")) {
            auto parts = split(action.substr(7), ':', 3);
            std::string message = parts.size() > 1 ? unescape(parts[1]) : "";
            bool core = parts.size() > 2 && parts[2] == "core";
            ssh_channel_request_send_exit_signal(channel, unescape(parts[0]).c_str(), core, message.c_str(), "en");
        } else if (action.starts_with("bulk:")) {
            static const std::string line =
                "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-\n";
            std::string chunk;
            for (int i = 0; i < 1024; ++i) chunk += line;
            unsigned long long left = std::strtoull(action.c_str() + 5, nullptr, 10);
            while (left > 0) {
                size_t n = left < chunk.size() ? size_t(left) : chunk.size();
                writeAll(channel, chunk.substr(0, n), false);
                left -= n;
            }
        } else if (action == "drop") {
            // What was written goes out, then the link ends without any
            // channel close or disconnect message.
            ssh_blocking_flush(session, -1);
            _exit(0);
        } else if (action == "reset") {
            ssh_blocking_flush(session, -1);
            const int fd = ssh_get_fd(session);
            const linger atOnce{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &atOnce, sizeof atOnce);
            close(fd);
            _exit(0);
        } else if (!action.empty()) {
            writeAll(channel, "unknown action " + action + "\n", true);
        }
    }
}

// The raw-socket misbehaviours of --hostile, before libssh speaks at all.
void misbehave(ssh_session session, const std::string& how) {
    const int fd = ssh_get_fd(session);
    if (how == "garbage") {
        const std::string text = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n\x01\x02\xff";
        (void)!write(fd, text.data(), text.size());
    } else if (how == "kex") {
        const std::string banner = "SSH-2.0-scripted\r\n";
        (void)!write(fd, banner.data(), banner.size());
        // The client's banner, then at least the start of its key exchange
        // packet.
        std::string got;
        char buf[4096];
        for (;;) {
            size_t eol = got.find('\n');
            if (eol != std::string::npos && got.size() > eol + 16) break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
    }
    shutdown(fd, SHUT_RDWR);
    _exit(0);
}

void serve(ssh_session session, const Options& options) {
    if (options.stallSeconds > 0) sleep(unsigned(options.stallSeconds));
    if (options.hostile == "garbage" || options.hostile == "kex") misbehave(session, options.hostile);
    if (ssh_handle_key_exchange(session) != SSH_OK) die(std::string("key exchange: ") + ssh_get_error(session));
    ssh_set_auth_methods(session, SSH_AUTH_METHOD_PASSWORD);

    ssh_channel channel = nullptr;
    PtyRequest pty;
    ssh_message message;
    while ((message = ssh_message_get(session)) != nullptr) {
        bool handled = false;
        switch (ssh_message_type(message)) {
            case SSH_REQUEST_AUTH:
                if (options.hostile == "auth") _exit(0);
                if (ssh_message_subtype(message) == SSH_AUTH_METHOD_PASSWORD &&
                    options.password == ssh_message_auth_password(message)) {
                    ssh_message_auth_reply_success(message, 0);
                    handled = true;
                } else {
                    ssh_message_auth_set_methods(message, SSH_AUTH_METHOD_PASSWORD);
                }
                break;
            case SSH_REQUEST_CHANNEL_OPEN:
                if (ssh_message_subtype(message) == SSH_CHANNEL_SESSION && channel == nullptr) {
                    channel = ssh_message_channel_request_open_reply_accept(message);
                    handled = channel != nullptr;
                }
                break;
            case SSH_REQUEST_CHANNEL:
                if (ssh_message_subtype(message) == SSH_CHANNEL_REQUEST_PTY) {
                    pty.term = ssh_message_channel_request_pty_term(message);
                    pty.cols = ssh_message_channel_request_pty_width(message);
                    pty.rows = ssh_message_channel_request_pty_height(message);
                    pty.pxWidth = ssh_message_channel_request_pty_pxwidth(message);
                    pty.pxHeight = ssh_message_channel_request_pty_pxheight(message);
                    ssh_message_channel_request_reply_success(message);
                    handled = true;
                } else if (ssh_message_subtype(message) == SSH_CHANNEL_REQUEST_EXEC && channel != nullptr) {
                    std::string script = options.script.empty() ? ssh_message_channel_request_command(message)
                                                                : options.script;
                    // "early:" runs the whole script and closes the channel
                    // before the request is answered, so that all of it
                    // reaches the client together with the answer.
                    const bool early = script.starts_with("early:");
                    if (early) script.erase(0, 6);
                    if (!early) ssh_message_channel_request_reply_success(message);
                    runScript(session, channel, script, pty);
                    ssh_channel_send_eof(channel);
                    ssh_channel_close(channel);
                    if (early) ssh_message_channel_request_reply_success(message);
                    ssh_message_free(message);
                    // Stay until the client hangs up.
                    while ((message = ssh_message_get(session)) != nullptr) {
                        ssh_message_reply_default(message);
                        ssh_message_free(message);
                    }
                    return;
                }
                break;
            default:
                break;
        }
        if (!handled) ssh_message_reply_default(message);
        ssh_message_free(message);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) die("missing value after " + arg);
        if (arg == "--hostkey") options.hostKeys.push_back(argv[++i]);
        else if (arg == "--password") options.password = argv[++i];
        else if (arg == "--stall-handshake") options.stallSeconds = std::atoi(argv[++i]);
        else if (arg == "--port") options.port = std::atoi(argv[++i]);
        else if (arg == "--script") options.script = argv[++i];
        else if (arg == "--hostile") {
            options.hostile = argv[++i];
            if (options.hostile != "garbage" && options.hostile != "kex" && options.hostile != "auth")
                die("unknown --hostile " + options.hostile);
        }
        else die("unknown option " + arg);
    }
    if (options.hostKeys.empty()) die("no --hostkey given");

    // A test ends the whole group, children included.
    setpgid(0, 0);
    signal(SIGCHLD, SIG_IGN);
    ssh_init();
    ssh_bind bind = ssh_bind_new();
    int port = options.port;
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_BINDPORT, &port);
    for (const auto& key : options.hostKeys)
        if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_HOSTKEY, key.c_str()) != SSH_OK)
            die("host key " + key + ": " + ssh_get_error(bind));
    if (ssh_bind_listen(bind) != SSH_OK) die(std::string("listen: ") + ssh_get_error(bind));

    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(ssh_bind_get_fd(bind), reinterpret_cast<sockaddr*>(&addr), &len);
    std::printf("port %d\n", ntohs(addr.sin_port));
    std::fflush(stdout);

    for (;;) {
        ssh_session session = ssh_new();
        if (ssh_bind_accept(bind, session) != SSH_OK) {
            ssh_free(session);
            continue;
        }
        pid_t child = fork();
        if (child == 0) {
            serve(session, options);
            ssh_disconnect(session);
            _exit(0);
        }
        // The child owns the connection now; this only closes our copy.
        ssh_free(session);
    }
}
