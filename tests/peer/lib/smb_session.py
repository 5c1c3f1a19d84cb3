"""An impacket SMB 3.1.1 session with the daemon on 127.0.0.1, for the peer scripts."""
import os

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import algorithms
from impacket import crypto, smb3, smb3structs
from impacket.smb3structs import FILE_READ_DATA, FILE_WRITE_DATA, FILE_SHARE_READ, FILE_SHARE_WRITE, \
    FILE_SHARE_DELETE, FILE_OPEN, DELETE, SMB2_0_INFO_FILE, SMB2_FILE_RENAME_INFO, \
    FILE_RENAME_INFORMATION_TYPE_2
from impacket.smbconnection import SMBConnection, SessionError

SHARE = "BrantelTM"


def _aes_cmac(key, message, length):
    """impacket's signing MAC (AES-CMAC, RFC 4493) computed by the cryptography library: impacket's
    own, block by block in Python, signs about 1.5 MB a second, which makes large writes crawl."""
    mac = cmac.CMAC(algorithms.AES(bytes(key)))
    mac.update(bytes(message[:length]))
    return mac.finalize()


crypto.AES_CMAC = _aes_cmac
SHARING = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE


def logged_on(port, user, password):
    """A connection logged on as `user` (signed, as the daemon requires). Each request waits for
    its answer up to PEER_WAIT_SECONDS (tests/peer/lib/daemon.sh), not impacket's own 60 s: a
    write's answer follows the bucket's part of it, which a busy machine gives slowly."""
    conn = SMBConnection("127.0.0.1", "127.0.0.1", sess_port=port, preferredDialect=smb3structs.SMB2_DIALECT_311,
                         timeout=float(os.environ.get("PEER_WAIT_SECONDS", "180")))
    smb = conn.getSMBServer()
    # impacket 0.10.0 never seeds the session's preauth hash for NTLM logons at 3.1.1.
    smb._Session["PreauthIntegrityHashValue"] = smb._Connection["PreauthIntegrityHashValue"]
    conn.login(user, password)
    return conn


class Session:
    """One logged-on connection with the share's tree connected."""

    def __init__(self, port, user, password):
        self.conn = logged_on(port, user, password)
        self.tid = self.conn.connectTree(SHARE)

    def open(self, name, disposition=FILE_OPEN, options=0, access=None):
        return self.conn.createFile(self.tid, name,
                                    desiredAccess=access or (FILE_READ_DATA | FILE_WRITE_DATA | DELETE),
                                    shareMode=SHARING, creationDisposition=disposition,
                                    creationOption=options)

    def close(self, fid):
        self.conn.closeFile(self.tid, fid)

    def write(self, fid, data, offset=0, chunk=1 << 20):
        for at in range(0, len(data), chunk):
            self.conn.writeFile(self.tid, fid, data[at:at + chunk], offset + at)

    def read(self, name):
        """The whole file `name`, read through the share."""
        fid = self.open(name, access=FILE_READ_DATA)
        out = b""
        try:
            while True:
                try:
                    got = self.conn.readFile(self.tid, fid, len(out), 1 << 20)
                except SessionError as e:
                    if e.getErrorCode() == 0xC0000011:  # the end of the file
                        return out
                    raise
                if not got:
                    return out
                out += got
        finally:
            self.close(fid)

    def put(self, name, data, disposition=5):
        """Writes `name` whole (overwrite-if by default) and closes it."""
        fid = self.open(name, disposition)
        self.write(fid, data)
        self.close(fid)

    def rename(self, fid, new_name, replace=True):
        """Renames the file or folder open as `fid` (a handle opened before)."""
        request = FILE_RENAME_INFORMATION_TYPE_2()
        request["ReplaceIfExists"] = 1 if replace else 0
        request["RootDirectory"] = "\x00" * 8
        request["FileNameLength"] = len(new_name) * 2
        request["FileName"] = new_name.encode("utf-16le")
        try:
            self.conn.getSMBServer().setInfo(self.tid, fid, request, infoType=SMB2_0_INFO_FILE,
                                             fileInfoClass=SMB2_FILE_RENAME_INFO)
        except smb3.SessionError as e:
            raise SessionError(e.get_error_code(), e.get_error_packet())

    def absent(self, name):
        try:
            self.close(self.open(name, access=FILE_READ_DATA))
        except SessionError:
            return True
        return False
