#!/usr/bin/python3
# Test program: an SSH server on 127.0.0.1 built on paramiko that, like
# tinysshd, applies none of the terminal modes a client asks for. Its
# pseudo-terminal keeps the kernel's defaults, echo on, so whatever the client
# writes to a command's input comes back in its output.
#
#   echo_sshd.py --hostkey FILE [--password PW] [--run-as USER]
#                [--kbdint-questions N] [--one-session]
#
# Prints "port N" on standard output once it listens, then serves each
# connection in a child process. Password authentication with PW (default
# "pw"); with --kbdint-questions, keyboard-interactive only, one request
# with N questions. The exec command runs as `/bin/sh -c COMMAND` on the
# pseudo-terminal, as USER (default: the server's own user), and its exit
# status is sent back. Sessions follow one another on a connection; with
# --one-session a connection opens one and refuses the next.
import argparse
import os
import pty
import pwd
import select

import paramiko

from paramiko_session import relay, serve_forever


class Server(paramiko.ServerInterface):
    def __init__(self, options):
        self.options = options
        self.command = None
        self.pty = False
        self.sessions = 0

    def get_allowed_auths(self, username):
        return "keyboard-interactive" if self.options.kbdint_questions else "password"

    def check_auth_password(self, username, password):
        if not self.options.kbdint_questions and password == self.options.password:
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_auth_interactive(self, username, submethods):
        n = self.options.kbdint_questions
        if not n:
            return paramiko.AUTH_FAILED
        return paramiko.InteractiveQuery("", "", *[("Question %d: " % i, False) for i in range(n)])

    def check_auth_interactive_response(self, responses):
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session" and not (self.options.one_session and self.sessions):
            self.sessions += 1
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_pty_request(self, channel, term, width, height, pixelwidth, pixelheight, modes):
        # The modes are ignored on purpose.
        self.pty = True
        return True

    def check_channel_exec_request(self, channel, command):
        self.command = command.decode("utf-8", "replace")
        return True


def child_command(command, user):
    if user:
        entry = pwd.getpwnam(user)
        os.initgroups(entry.pw_name, entry.pw_gid)
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)
        os.environ.update(HOME=entry.pw_dir, USER=entry.pw_name, LOGNAME=entry.pw_name)
        os.chdir(entry.pw_dir)
    os.environ["TERM"] = "xterm"
    os.execv("/bin/sh", ["/bin/sh", "-c", command])


def run(channel, command, user):
    pid, master = pty.fork()
    if pid == 0:
        try:
            child_command(command, user)
        finally:
            os._exit(127)
    relay(channel, pid, master, 4096)


def serve(conn, options):
    transport = paramiko.Transport(conn)
    transport.add_server_key(paramiko.Ed25519Key(filename=options.hostkey))
    server = Server(options)
    transport.start_server(server=server)
    # One session after another, as long as the client stays.
    while transport.is_active():
        channel = transport.accept(1)
        if channel is None:
            continue
        # The exec request follows the channel's opening.
        for _ in range(600):
            if server.command is not None or channel.closed:
                break
            select.select([], [], [], 0.1)
        if server.command is not None:
            run(channel, server.command, options.run_as)
        server.command = None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hostkey", required=True)
    parser.add_argument("--password", default="pw")
    parser.add_argument("--run-as", default="")
    parser.add_argument("--kbdint-questions", type=int, default=0)
    parser.add_argument("--one-session", action="store_true")
    options = parser.parse_args()

    # A test ends the whole group, children included.
    serve_forever(lambda conn: serve(conn, options))


if __name__ == "__main__":
    main()
