"""An impacket SMB 3.1.1 session with the daemon on 127.0.0.1, for the peer scripts."""
from impacket import smb3structs
from impacket.smbconnection import SMBConnection


def logged_on(port, user, password):
    """A connection logged on as `user` (signed, as the daemon requires)."""
    conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port, preferredDialect=smb3structs.SMB2_DIALECT_311)
    smb = conn.getSMBServer()
    # impacket 0.10.0 never seeds the session's preauth hash for NTLM logons at 3.1.1.
    smb._Session["PreauthIntegrityHashValue"] = smb._Connection["PreauthIntegrityHashValue"]
    conn.login(user, password)
    return conn
