#!/usr/bin/python3
# The bench's second server: an SSH server on 127.0.0.1 built on paramiko,
# which leaves Nagle's algorithm on (it never sets TCP_NODELAY, and neither
# does this file). Its last messages of a session (the final output, the exit
# status, EOF, close) go out as small segments, and each waits for the ACK of
# the one before: a client that delays its ACKs waits with them.
#
#   nagle_sshd.py --hostkey FILE --authorized-key FILE --dir DIR --path DIR
#                 [--run-as USER]
#
# Prints "port N" on standard output once it listens, then serves each
# connection in a child process. Public-key login with the one key of the
# authorized-key file (an OpenSSH .pub line). The exec'd command runs like the
# forced command of the OpenSSH bench login: `/bin/sh -c COMMAND` on a
# pseudo-terminal, in DIR, with DIR of --path first on the search path, as
# USER; then the exit status, EOF and close, in that order, as sshd sends them.
# Of the client's terminal modes only ECHO is applied: that is the one the
# clients' password answers depend on.
import argparse
import os
import pty
import pwd
import struct
import sys
import termios
import threading

import paramiko

# The relay and the listening loop of the tests' paramiko server.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "server"))
from paramiko_session import relay, serve_forever  # noqa: E402

TTY_OP_END = 0
TTY_OP_ECHO = 53
FIRST_NON_NUMERIC_OPCODE = 160


def echo_mode(modes):
    """The ECHO setting in an encoded terminal-modes string, or None."""
    at = 0
    while at < len(modes):
        opcode = modes[at]
        if opcode == TTY_OP_END or opcode >= FIRST_NON_NUMERIC_OPCODE or at + 5 > len(modes):
            break
        (value,) = struct.unpack(">I", modes[at + 1:at + 5])
        if opcode == TTY_OP_ECHO:
            return bool(value)
        at += 5
    return None


class Server(paramiko.ServerInterface):
    def __init__(self, key):
        self.key = key
        self.command = None
        self.echo = None
        self.exec_requested = threading.Event()

    def get_allowed_auths(self, username):
        return "publickey"

    def check_auth_publickey(self, username, key):
        if key.get_name() == self.key[0] and key.get_base64() == self.key[1]:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight, modes):
        self.echo = echo_mode(modes)
        return True

    def check_channel_exec_request(self, channel, command):
        self.command = command.decode("utf-8", "replace")
        self.exec_requested.set()
        return True


def child_command(command, options):
    if options.run_as:
        entry = pwd.getpwnam(options.run_as)
        os.initgroups(entry.pw_name, entry.pw_gid)
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)
        os.environ.update(HOME=entry.pw_dir, USER=entry.pw_name, LOGNAME=entry.pw_name)
    os.chdir(options.dir)
    os.environ["PATH"] = options.path + ":" + os.environ.get("PATH", "/usr/bin:/bin")
    os.environ["TERM"] = "xterm"
    os.execv("/bin/sh", ["/bin/sh", "-c", command])


def run(channel, server, options):
    pid, master = pty.fork()
    if pid == 0:
        try:
            child_command(server.command, options)
        finally:
            os._exit(127)
    if server.echo is not None:
        # Set before any input is passed on, so nothing is echoed against
        # the client's wish.
        attributes = termios.tcgetattr(master)
        if server.echo:
            attributes[3] |= termios.ECHO
        else:
            attributes[3] &= ~termios.ECHO
        termios.tcsetattr(master, termios.TCSANOW, attributes)
    relay(channel, pid, master, 32768)


def serve(conn, options, key):
    transport = paramiko.Transport(conn)
    transport.add_server_key(paramiko.Ed25519Key(filename=options.hostkey))
    server = Server(key)
    transport.start_server(server=server)
    channel = transport.accept(60)
    if channel is None:
        return
    if server.exec_requested.wait(60):
        run(channel, server, options)
    # Stay until the client hangs up.
    transport.join()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hostkey", required=True)
    parser.add_argument("--authorized-key", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--path", required=True)
    parser.add_argument("--run-as", default="")
    options = parser.parse_args()
    with open(options.authorized_key) as f:
        key = tuple(f.read().split()[:2])

    # Stopping the server ends the whole group, sessions included.
    serve_forever(lambda conn: serve(conn, options, key))


if __name__ == "__main__":
    main()
