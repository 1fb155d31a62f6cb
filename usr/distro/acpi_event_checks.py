"""The generic-netlink family "acpi_event" from a listener's side: the family and its group
found through the controller, then the events testmod_acpi_event.ko sends on load, each as
attribute 1 (class, bus id, type, data) of a message of the family. Prints the facts that must
hold; usr/distro/acpi_event.sh compares them with what it expects.

    python3 acpi_event_checks.py MODULE"""
import socket
import struct
import subprocess
import sys

NETLINK_GENERIC = 16
SOL_NETLINK = 270
NETLINK_ADD_MEMBERSHIP = 1
GENL_ID_CTRL = 0x10
CTRL_CMD_GETFAMILY = 3
CTRL_ATTR_FAMILY_ID, CTRL_ATTR_FAMILY_NAME, CTRL_ATTR_VERSION = 1, 2, 3
CTRL_ATTR_MCAST_GROUPS = 7
CTRL_ATTR_MCAST_GRP_NAME, CTRL_ATTR_MCAST_GRP_ID = 1, 2
NLM_F_REQUEST = 1
NLMSG_ERROR = 2


def attrs(data):
    """(type, payload) of each attribute in data."""
    out = []
    while len(data) >= 4:
        length, kind = struct.unpack("=HH", data[:4])
        if length < 4:
            break
        out.append((kind & 0x3FFF, data[4:length]))
        data = data[(length + 3) & ~3:]
    return out


def family(sock):
    name = b"acpi_event\0"
    attr = struct.pack("=HH", 4 + len(name), CTRL_ATTR_FAMILY_NAME) + name
    attr += b"\0" * (-len(attr) % 4)
    body = struct.pack("=BBH", CTRL_CMD_GETFAMILY, 1, 0) + attr
    sock.send(struct.pack("=IHHII", 16 + len(body), GENL_ID_CTRL, NLM_F_REQUEST, 1, 0) + body)
    data = sock.recv(65536)
    kind = struct.unpack("=H", data[4:6])[0]
    if kind == NLMSG_ERROR:
        return None
    fid, version, groups = None, None, {}
    for t, v in attrs(data[20:]):
        if t == CTRL_ATTR_FAMILY_ID:
            fid = struct.unpack("=H", v[:2])[0]
        elif t == CTRL_ATTR_VERSION:
            version = struct.unpack("=I", v[:4])[0]
        elif t == CTRL_ATTR_MCAST_GROUPS:
            for _, grp in attrs(v):
                g = dict(attrs(grp))
                groups[g[CTRL_ATTR_MCAST_GRP_NAME].rstrip(b"\0").decode()] = \
                    struct.unpack("=I", g[CTRL_ATTR_MCAST_GRP_ID][:4])[0]
    return fid, version, groups


def main():
    module = sys.argv[1]
    sock = socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, NETLINK_GENERIC)
    sock.bind((0, 0))
    found = family(sock)
    if not found:
        print("no family acpi_event")
        return
    fid, version, groups = found
    print("family acpi_event version %s groups %s" % (version, " ".join(sorted(groups))))
    sock.setsockopt(SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, groups["acpi_mc_group"])
    subprocess.run(["insmod", module, "count=2"], check=True)
    sock.settimeout(10)
    seqs = []
    for _ in range(2):
        data = sock.recv(65536)
        length, kind, _, seq, _ = struct.unpack("=IHHII", data[:16])
        cmd, ver = struct.unpack("=BB", data[16:18])
        (a,) = attrs(data[20:length]) or [(None, b"")]
        cls = a[1][:20].split(b"\0")[0].decode()
        bus = a[1][20:35].split(b"\0")[0].decode()
        etype, edata = struct.unpack("=II", a[1][36:44])
        print("event of family %s cmd %d version %d attr %d size %d: %s %s 0x%x %d" %
              ("acpi_event" if kind == fid else kind, cmd, ver, a[0], len(a[1]), cls, bus,
               etype, edata))
        seqs.append(seq)
    print("sequence numbers increase by one" if seqs[1] == seqs[0] + 1 else "sequence %s" % seqs)


if __name__ == "__main__":
    main()
