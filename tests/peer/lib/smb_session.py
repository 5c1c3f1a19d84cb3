"""An impacket SMB 3.1.1 session with the daemon on 127.0.0.1, for the peer scripts."""
from Cryptodome.Cipher import AES
from Cryptodome.Hash import CMAC
from impacket import crypto, smb3structs
from impacket.smbconnection import SMBConnection


def _aes_cmac(key, message, length):
    mac = CMAC.new(key, ciphermod=AES)
    mac.update(message[:length])
    return mac.digest()


# impacket 0.10.0 signs with an AES-CMAC of its own in plain Python: a minute for an 8 MiB WRITE.
crypto.AES_CMAC = _aes_cmac


def logged_on(port, user, password):
    """A connection logged on as `user` (signed, as the daemon requires)."""
    conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port, preferredDialect=smb3structs.SMB2_DIALECT_311)
    smb = conn.getSMBServer()
    # impacket 0.10.0 never seeds the session's preauth hash for NTLM logons at 3.1.1.
    smb._Session["PreauthIntegrityHashValue"] = smb._Connection["PreauthIntegrityHashValue"]
    conn.login(user, password)
    return conn
