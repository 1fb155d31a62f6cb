#!/usr/bin/env python3
"""Module signing: the build's signing key and certificate, and the signature appended to a module.

  sign_module.py genkey --dir DIR --name NAME --org ORG --cn CN
      makes DIR/NAME.pem (RSA key) and DIR/NAME.der (self-signed X.509 certificate, SHA-512,
      with a subject key identifier) with the host's openssl.
  sign_module.py sign --key KEY.pem --cert CERT.der [--hash sha512] IN OUT
                 [--flip-sig] [--sig-len N] [--hash-index N]
      writes IN with the appended signature to OUT. The last three make broken files on purpose
      (one signature byte flipped; a trailer claiming N bytes of signature; another hash index),
      for the tests of the kernel's refusals.

The kernel finds the key by the description "SIGNER: HEXID", which the x509 key parser makes
from the certificate: the printable subject name and the subject key identifier. Both are derived
here from the certificate's own bytes by the parser's rules, so that the two always agree.
"""
import argparse
import os
import struct
import subprocess
import sys
import tempfile

MARKER = b"~Module signature appended~\n"
# The kernel's table of digest names; the index goes into the trailer.
HASHES = ["md4", "md5", "sha1", "rmd160", "sha256", "sha384", "sha512", "sha224"]
PKEY_ALGO_RSA = 1
PKEY_ID_X509 = 1

OID_CN = bytes.fromhex("550403")
OID_O = bytes.fromhex("55040a")
OID_EMAIL = bytes.fromhex("2a864886f70d010901")
OID_SKID = bytes.fromhex("551d0e")


def openssl(*args):
    return subprocess.run(["openssl"] + list(args), capture_output=True, check=True).stdout


# ---- DER ------------------------------------------------------------------------------------

def der_element(data, pos):
    """(tag, content start, content end) of the element at pos."""
    if pos + 2 > len(data):
        raise ValueError("truncated element")
    tag, first = data[pos], data[pos + 1]
    pos += 2
    if first < 0x80:
        length = first
    else:
        n = first & 0x7f
        if n == 0 or n > 4 or pos + n > len(data):
            raise ValueError("bad length")
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    if pos + length > len(data):
        raise ValueError("element runs past its container")
    return tag, pos, pos + length


def der_children(data, start, end):
    pos = start
    while pos < end:
        tag, cstart, cend = der_element(data, pos)
        yield tag, cstart, cend
        pos = cend


def name_attributes(data, start, end):
    """The common name, organisation and e-mail of a Name; a later value overrides an earlier."""
    found = {}
    for _, s, e in der_children(data, start, end):          # SET
        for _, s2, e2 in der_children(data, s, e):          # SEQUENCE { OID, value }
            parts = list(der_children(data, s2, e2))
            if len(parts) != 2 or parts[0][0] != 0x06:
                raise ValueError("bad attribute")
            oid = data[parts[0][1]:parts[0][2]]
            value = data[parts[1][1]:parts[1][2]]
            for key, want in (("cn", OID_CN), ("o", OID_O), ("email", OID_EMAIL)):
                if oid == want:
                    found[key] = value
    return found.get("cn"), found.get("o"), found.get("email")


def printable_name(cn, o, email):
    """The name the key parser prints for a subject."""
    if cn is not None and o is not None:
        if (len(cn) >= len(o) and cn.startswith(o)) or \
                (len(cn) >= 7 and len(o) >= 7 and cn[:7] == o[:7]):
            return cn
        return o + b": " + cn
    for v in (cn, o, email):
        if v is not None:
            return v
    return b""


def certificate_identity(cert):
    """(signer name, key identifier) as the kernel describes the certificate's key."""
    _, s, e = der_element(cert, 0)                          # Certificate
    _, ts, te = der_element(cert, s)                        # TBSCertificate
    fields = list(der_children(cert, ts, te))
    if fields and fields[0][0] == 0xa0:                     # [0] version
        fields = fields[1:]
    if len(fields) < 6:
        raise ValueError("short certificate")
    serial = cert[fields[0][1]:fields[0][2]]
    subject = name_attributes(cert, fields[4][1], fields[4][2])
    skid = None
    for tag, cs, ce in fields[6:]:
        if tag != 0xa3:                                     # [3] extensions
            continue
        _, xs, xe = der_element(cert, cs)
        for _, es, ee in der_children(cert, xs, xe):
            parts = list(der_children(cert, es, ee))
            if cert[parts[0][1]:parts[0][2]] == OID_SKID:
                value = cert[parts[-1][1]:parts[-1][2]]     # extnValue's content
                _, vs, ve = der_element(value, 0)           # the inner OCTET STRING
                skid = value[vs:ve]
    key_id = skid if skid is not None else serial
    # The description leaves out a leading zero byte of a longer identifier.
    if len(key_id) > 1 and key_id[0] == 0:
        key_id = key_id[1:]
    return printable_name(*subject), key_id


# ---- signing --------------------------------------------------------------------------------

def trailer(signer, key_id, sig, hash_index, sig_len=None):
    if len(signer) > 255 or len(key_id) > 255:
        raise ValueError("signer name or key identifier too long for the trailer")
    part = struct.pack(">H", len(sig)) + sig
    info = struct.pack(">BBBBB3xI", PKEY_ALGO_RSA, hash_index, PKEY_ID_X509, len(signer),
                       len(key_id), len(part) if sig_len is None else sig_len)
    return signer + key_id + part + info + MARKER


def rsa_sign(key, hash_name, payload):
    with tempfile.NamedTemporaryFile() as f:
        f.write(payload)
        f.flush()
        return openssl("dgst", "-" + hash_name, "-sign", key, f.name)


def sign(args):
    with open(args.input, "rb") as f:
        payload = f.read()
    if payload.endswith(MARKER):
        raise SystemExit(f"{args.input}: already signed")
    with open(args.cert, "rb") as f:
        signer, key_id = certificate_identity(f.read())
    sig = rsa_sign(args.key, args.hash, payload)
    if args.flip_sig:
        sig = sig[:-1] + bytes([sig[-1] ^ 0x01])
    index = HASHES.index(args.hash) if args.hash_index is None else args.hash_index
    tmp = args.output + ".tmp"
    with open(tmp, "wb") as f:
        f.write(payload + trailer(signer, key_id, sig, index, args.sig_len))
    os.replace(tmp, args.output)


def genkey(args):
    os.makedirs(args.dir, exist_ok=True)
    key = os.path.join(args.dir, args.name + ".pem")
    cert = os.path.join(args.dir, args.name + ".der")
    conf = os.path.join(args.dir, args.name + ".cnf")
    with open(conf, "w") as f:
        f.write(f"[req]\ndistinguished_name=dn\nprompt=no\nx509_extensions=ext\n"
                f"[dn]\nO={args.org}\nCN={args.cn}\n"
                "[ext]\nbasicConstraints=critical,CA:FALSE\nkeyUsage=digitalSignature\n"
                "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
    # The kernel checks a self-signed certificate with a digest it has built: SHA-512.
    openssl("req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha512", "-days", "36500",
            "-config", conf, "-keyout", key + ".tmp", "-outform", "DER", "-out", cert + ".tmp")
    os.replace(key + ".tmp", key)
    os.replace(cert + ".tmp", cert)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("genkey")
    g.add_argument("--dir", required=True)
    g.add_argument("--name", required=True)
    g.add_argument("--org", required=True)
    g.add_argument("--cn", required=True)
    s = sub.add_parser("sign")
    s.add_argument("--key", required=True)
    s.add_argument("--cert", required=True)
    s.add_argument("--hash", default="sha512", choices=HASHES)
    s.add_argument("--flip-sig", action="store_true")
    s.add_argument("--sig-len", type=int)
    s.add_argument("--hash-index", type=int)
    s.add_argument("input")
    s.add_argument("output")
    args = ap.parse_args(argv)
    try:
        (genkey if args.cmd == "genkey" else sign)(args)
    except (ValueError, subprocess.CalledProcessError) as e:
        detail = getattr(e, "stderr", b"") or b""
        raise SystemExit(f"sign_module: {e} {detail.decode(errors='replace')}".rstrip())


if __name__ == "__main__":
    main()
