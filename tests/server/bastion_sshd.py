#!/usr/bin/python3
# Test program: a jump host on 127.0.0.1 built on paramiko that misbehaves
# when asked for a tunnel (a direct-tcpip channel), for what OpenSSH's sshd
# does not do on demand.
#
#   bastion_sshd.py --hostkey FILE [--tunnel stall|refuse] [--reason TEXT]
#                   [--stall-auth] [--disconnect TEXT]
#
# Prints "port N" on standard output once it listens, then serves each
# connection in a child process. Any user signs in with the "none" method;
# with --stall-auth that request is never answered. A tunnel is never
# answered with "--tunnel stall", and refused with TEXT as the reason with
# "--tunnel refuse" (the default). With --disconnect the server hangs up
# instead of answering the sign-in, with TEXT as its reason. Nothing else is
# served.
import argparse
import threading

import paramiko
from paramiko.common import (MSG_CHANNEL_OPEN, OPEN_FAILED_CONNECT_FAILED, cMSG_CHANNEL_OPEN_FAILURE,
                             cMSG_DISCONNECT)

from paramiko_session import serve_forever


class Server(paramiko.ServerInterface):
    def __init__(self, options):
        self.options = options

    def get_allowed_auths(self, username):
        return "none"

    def check_auth_none(self, username):
        if self.options.disconnect is not None:
            # paramiko's own disconnect carries no reason text.
            bye = paramiko.Message()
            bye.add_byte(cMSG_DISCONNECT)
            bye.add_int(2)  # SSH_DISCONNECT_PROTOCOL_ERROR
            bye.add_string(self.options.disconnect.encode("utf-8", "surrogateescape"))
            bye.add_string("en")
            self.transport._send_message(bye)
            self.transport.close()
            return paramiko.AUTH_FAILED
        if self.options.stall_auth:
            threading.Event().wait()
        return paramiko.AUTH_SUCCESSFUL

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED

    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        # Answered only by the refusal below; a stall holds the connection's
        # one thread, as a hung bastion would.
        threading.Event().wait()
        return paramiko.OPEN_FAILED_CONNECT_FAILED


def refuse_tunnels(transport, reason):
    """Refuses every direct-tcpip channel with `reason` as the description,
    which paramiko itself always leaves empty."""
    table = dict(transport._handler_table)
    usual = table[MSG_CHANNEL_OPEN]

    def channel_open(self, m):
        kind = m.get_text()
        chanid = m.get_int()
        if kind != "direct-tcpip":
            m.rewind()
            return usual(self, m)
        reply = paramiko.Message()
        reply.add_byte(cMSG_CHANNEL_OPEN_FAILURE)
        reply.add_int(chanid)
        reply.add_int(OPEN_FAILED_CONNECT_FAILED)
        reply.add_string(reason)
        reply.add_string("en")
        self._send_message(reply)

    table[MSG_CHANNEL_OPEN] = channel_open
    transport._handler_table = table


def serve(conn, options):
    transport = paramiko.Transport(conn)
    transport.add_server_key(paramiko.Ed25519Key(filename=options.hostkey))
    if options.tunnel == "refuse":
        refuse_tunnels(transport, options.reason.encode("utf-8", "surrogateescape"))
    server = Server(options)
    server.transport = transport
    transport.start_server(server=server)
    while transport.is_active():
        transport.accept(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--hostkey", required=True)
    parser.add_argument("--tunnel", choices=["stall", "refuse"], default="refuse")
    parser.add_argument("--reason", default="refused")
    parser.add_argument("--stall-auth", action="store_true")
    parser.add_argument("--disconnect")
    options = parser.parse_args()

    # A test ends the whole group, children included.
    serve_forever(lambda conn: serve(conn, options))


if __name__ == "__main__":
    main()
