# What the paramiko test servers (tests/server/echo_sshd.py,
# bench/nagle_sshd.py) share: the loop that listens on 127.0.0.1 and serves
# each connection in a child process, and the relay between a session channel
# and the pseudo-terminal its command runs on.
import os
import select
import signal
import socket


def relay(channel, pid, master, chunk):
    """Passes bytes both ways until the command's terminal closes, then sends
    its exit status, EOF and close, in that order, as sshd does."""
    watched = [master, channel]
    while True:
        readable, _, _ = select.select(watched, [], [])
        if channel in readable:
            data = channel.recv(chunk)
            if data:
                os.write(master, data)
            else:
                watched.remove(channel)
        if master in readable:
            try:
                data = os.read(master, chunk)
            except OSError:
                data = b""
            if not data:
                break
            channel.sendall(data)
    _, status = os.waitpid(pid, 0)
    channel.send_exit_status(os.waitstatus_to_exitcode(status) & 0xFF)
    channel.shutdown_write()
    channel.close()


def serve_forever(serve):
    """Prints "port N" once it listens, then calls serve(conn) in a child
    process for each connection. Ending the process group ends it all."""
    os.setpgid(0, 0)
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print("port %d" % listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        if os.fork() == 0:
            listener.close()
            # The command's own status is collected by waitpid.
            signal.signal(signal.SIGCHLD, signal.SIG_DFL)
            try:
                serve(conn)
            finally:
                os._exit(0)
        conn.close()
