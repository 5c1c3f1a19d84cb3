"""An impacket SMB 3.1.1 session with the daemon on 127.0.0.1, for the peer scripts."""
import os
import struct

from cryptography.hazmat.primitives import cmac
from cryptography.hazmat.primitives.ciphers import algorithms
from impacket import crypto, smb3, smb3structs
from impacket.smb3structs import FILE_READ_DATA, FILE_WRITE_DATA, FILE_SHARE_READ, FILE_SHARE_WRITE, \
    FILE_SHARE_DELETE, FILE_OPEN, DELETE, SMB2_0_INFO_FILE, SMB2_FILE_RENAME_INFO, \
    FILE_RENAME_INFORMATION_TYPE_2
from impacket.nt_errors import STATUS_NO_MORE_FILES, STATUS_SUCCESS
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


# Requests built by hand, for what impacket does not send: chains of requests, and requests sent
# ahead of their answers. Each is signed with the session's key, as the daemon requires.
CREATE, CLOSE, READ, QUERY_DIRECTORY = 5, 6, 8, 14
READ_ACCESS = 0x00120089  # read data, attributes and extended attributes, read control, synchronize


def create_body(name, disposition=FILE_OPEN, options=0, access=READ_ACCESS):
    utf16 = name.encode("utf-16le")
    return struct.pack("<HBBIQQIIIIIHHII", 57, 0, 0, 2, 0, 0, access, 0x80, 7, disposition, options, 120,
                       len(utf16), 0, 0) + utf16


def read_body(fid, length, offset=0):
    return struct.pack("<HBBIQ16sIIIHHB", 49, 0, 0, length, offset, fid, 0, 0, 0, 0, 0, 0)


def close_body(fid):
    return struct.pack("<HHI16s", 24, 0, 0, fid)


def query_directory_body(fid, pattern="*", length=65536, restart=False, info_class=0x25):
    utf16 = pattern.encode("utf-16le")
    return struct.pack("<HBBI16sHHI", 33, info_class, 0x01 if restart else 0, 0, fid, 96, len(utf16), length) + utf16


def entry_names(buf):
    """The names of a FILEID_BOTH_DIRECTORY_INFORMATION listing's entries, in order."""
    out, at = [], 0
    while True:
        following, length = struct.unpack_from("<I", buf, at)[0], struct.unpack_from("<I", buf, at + 60)[0]
        out.append(bytes(buf[at + 104:at + 104 + length]).decode("utf-16le"))
        if following == 0:
            return out
        at += following


def listing_page(conn, tid, fid, size, restart=False):
    """The names of one QUERY_DIRECTORY "*" page of at most `size` bytes on handle `fid` of tree
    `tid` (RESTART_SCANS when `restart`; impacket sends no flags of its own); none once the listing
    has ended. Any other status fails the script."""
    smb = conn.getSMBServer()
    packet = smb.SMB_PACKET()
    packet["Command"] = smb3structs.SMB2_QUERY_DIRECTORY
    packet["TreeID"] = tid
    packet["Data"] = query_directory_body(fid, length=size, restart=restart)
    packet["CreditCharge"] = 1 + (size - 1) // 65536
    answer = smb.recvSMB(smb.sendSMB(packet))
    if answer["Status"] == STATUS_NO_MORE_FILES:
        return []
    if answer["Status"] != STATUS_SUCCESS:
        raise SystemExit("a listing page answered 0x%08x" % answer["Status"])
    return entry_names(smb3structs.SMB2QueryDirectory_Response(answer["Data"])["Buffer"])


def chain(conn, tid, requests):
    """The frame of (command, body) `requests` as one chain of this connection's session on tree
    `tid`: every member signed and, but the last, padded to 8 bytes."""
    smb = conn.getSMBServer()
    out = b""
    for i, (command, body) in enumerate(requests):
        last = i == len(requests) - 1
        length = 64 + len(body)
        padded = length if last else (length + 7) // 8 * 8
        mid = smb._Connection["SequenceWindow"]
        smb._Connection["SequenceWindow"] += 1
        head = struct.pack("<4sHHIHHIIQIIQ16s", b"\xfeSMB", 64, 1, 0, command, 1, 0x8, 0 if last else padded, mid, 0,
                           tid, smb._Session["SessionID"], b"\0" * 16)
        member = bytearray(head + body + b"\0" * (padded - length))
        member[48:64] = crypto.AES_CMAC(smb._Session["SigningKey"], bytes(member), len(member))
        out += bytes(member)
    return out


def answers(frame):
    """The members of an answer frame: (status, the member's bytes, header first) each."""
    out, at = [], 0
    while True:
        status, following = struct.unpack_from("<I", frame, at + 8)[0], struct.unpack_from("<I", frame, at + 20)[0]
        out.append((status, bytes(frame[at:at + following] if following else frame[at:])))
        if following == 0:
            return out
        at += following


def exchange(conn, tid, requests, wait=600):
    """`requests` sent as one chain; the members of its answer."""
    session = conn.getSMBServer()._NetBIOSSession
    session.send_packet(chain(conn, tid, requests))
    return answers(session.recv_packet(wait).get_trailer())


def created_id(answer):
    """The file id of a CREATE's answer member."""
    return answer[128:144]


def read_data(answer):
    """The bytes of a READ's answer member."""
    offset, count = answer[66], struct.unpack_from("<I", answer, 68)[0]
    return answer[offset:offset + count]
