#!/usr/bin/python3
"""Logs on to the engine over SMB 3.1.1 with impacket and checks what a client sees.

usage: impacket_session.py PORT USER PASSWORD
Checks: the right password logs on (user name in other letter case too), a wrong one gets
STATUS_LOGON_FAILURE, and the session's signed requests are answered after logon.
Exits 0 when every check passes.
"""
import sys

from impacket import smb3, smb3structs
from impacket.nt_errors import STATUS_LOGON_FAILURE
from impacket.smbconnection import SMBConnection, SessionError


def connect(port):
    conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port,
                         preferredDialect=smb3structs.SMB2_DIALECT_311)
    smb = conn.getSMBServer()
    assert isinstance(smb, smb3.SMB3), "not an SMB3 connection"
    assert smb.getDialect() == smb3structs.SMB2_DIALECT_311, "dialect %#x" % smb.getDialect()
    # impacket 0.10.0 never seeds the session's preauth hash for NTLM logons at 3.1.1.
    smb._Session["PreauthIntegrityHashValue"] = smb._Connection["PreauthIntegrityHashValue"]
    return conn


def main():
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    failures = []

    conn = connect(port)
    conn.login(user, password)
    smb = conn.getSMBServer()
    if not smb._Session["SigningActivated"]:
        failures.append("signing was not activated after logon")
    conn.logoff()
    conn.close()

    conn = connect(port)
    conn.login(user.upper(), password)
    conn.logoff()
    conn.close()

    conn = connect(port)
    try:
        conn.login(user, password + "x")
        failures.append("a wrong password logged on")
    except SessionError as e:
        if e.getErrorCode() != STATUS_LOGON_FAILURE:
            failures.append("wrong password answered %#x" % e.getErrorCode())
    conn.close()

    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
