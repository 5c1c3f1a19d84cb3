#!/usr/bin/python3
"""Binds the LSA interface on IPC$ with impacket over FSCTL_PIPE_TRANSCEIVE (the way macOS
clients talk to pipes) and checks the bind acknowledgement; exits 0 on success.

usage: lsa_bind.py PORT USER PASSWORD
"""
import sys

from impacket.dcerpc.v5 import lsat
from impacket.dcerpc.v5.rpcrt import MSRPCBind, MSRPCBindAck, MSRPCHeader, CtxItem, MSRPC_BIND, MSRPC_BINDACK
from impacket.uuid import uuidtup_to_bin

from smb_session import logged_on

NDR = ("8a885d04-1ceb-11c9-9fe8-08002b104860", "2.0")


def main():
    port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    conn = logged_on(port, user, password)
    tid = conn.connectTree("IPC$")
    fid = conn.openFile(tid, "lsarpc")

    bind = MSRPCBind()
    item = CtxItem()
    item["AbstractSyntax"] = lsat.MSRPC_UUID_LSAT
    item["TransferSyntax"] = uuidtup_to_bin(NDR)
    item["ContextID"] = 0
    item["TransItems"] = 1
    bind.addCtxItem(item)
    packet = MSRPCHeader()
    packet["type"] = MSRPC_BIND
    packet["pduData"] = bind.getData()
    packet["call_id"] = 7
    answer = conn.transactNamedPipe(tid, fid, packet.get_packet())
    if answer is None:
        answer = conn.transactNamedPipeRecv()
    header = MSRPCHeader(answer)
    if header["type"] != MSRPC_BINDACK or header["call_id"] != 7:
        print("unexpected answer type %d call id %d" % (header["type"], header["call_id"]))
        return 1
    ack = MSRPCBindAck(answer)
    results = ack.getCtxItems()
    if not results or results[0]["Result"] != 0:
        print("bind not accepted")
        return 1
    print("LSA bound")
    conn.closeFile(tid, fid)
    conn.logoff()
    return 0


if __name__ == "__main__":
    sys.exit(main())
