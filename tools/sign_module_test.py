#!/usr/bin/env python3
"""Host tests of tools/sign_module.py: the signer name and key identifier it derives agree with
what openssl reads from the certificate, and the appended trailer has the layout the loader cuts."""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sign_module  # noqa: E402

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sign_module.py")


def run(*args):
    subprocess.run([sys.executable, TOOL] + list(args), check=True, capture_output=True)


class PrintableName(unittest.TestCase):
    def test_rules(self):
        cases = [
            # (cn, o, email, name)
            (b"Example Signing Key", b"Example", None, b"Example Signing Key"),
            (b"Build key", b"Example Corp", None, b"Example Corp: Build key"),
            (b"Norvo Ltd build key", b"Norvo Ltd.", None, b"Norvo Ltd build key"),  # 7 agree
            (b"Norvo", b"Norvo build", None, b"Norvo build: Norvo"),       # cn shorter
            (None, b"Org", b"a@b", b"Org"),
            (None, None, b"a@b", b"a@b"),
            (None, None, None, b""),
        ]
        for cn, o, email, want in cases:
            with self.subTest(cn=cn, o=o):
                self.assertEqual(sign_module.printable_name(cn, o, email), want)


class Signing(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        d = cls.tmp.name
        run("genkey", "--dir", d, "--name", "k", "--org", "Example Corp", "--cn", "Build key")
        cls.key, cls.cert = os.path.join(d, "k.pem"), os.path.join(d, "k.der")
        cls.payload = os.path.join(d, "m.ko")
        with open(cls.payload, "wb") as f:
            f.write(b"\x7fELF" + bytes(range(256)) * 3)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def sign(self, *extra):
        out = os.path.join(self.tmp.name, "out.ko")
        run("sign", "--key", self.key, "--cert", self.cert, *extra, self.payload, out)
        with open(out, "rb") as f:
            return f.read()

    def split(self, data):
        """The parts of a signed file, cut as the loader and the kernel's verifier cut them."""
        self.assertTrue(data.endswith(sign_module.MARKER))
        data = data[:-len(sign_module.MARKER)]
        algo, hash_, id_type, signer_len, key_id_len, sig_len = struct.unpack(">BBBBB3xI",
                                                                              data[-12:])
        rest = data[:-12]
        sig = rest[len(rest) - sig_len:]
        rest = rest[:len(rest) - sig_len]
        n = len(rest) - signer_len - key_id_len
        return dict(algo=algo, hash=hash_, id_type=id_type, payload=rest[:n],
                    signer=rest[n:n + signer_len], key_id=rest[n + signer_len:], sig=sig,
                    sig_len=sig_len)

    def test_identity_matches_openssl(self):
        text = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", self.cert, "-noout",
                               "-ext", "subjectKeyIdentifier"], capture_output=True, check=True,
                              text=True).stdout
        skid = bytes.fromhex(text.splitlines()[-1].strip().replace(":", ""))
        with open(self.cert, "rb") as f:
            signer, key_id = sign_module.certificate_identity(f.read())
        self.assertEqual(signer, b"Example Corp: Build key")
        self.assertEqual(key_id, skid[1:] if len(skid) > 1 and skid[0] == 0 else skid)

    def test_trailer_and_signature(self):
        with open(self.payload, "rb") as f:
            payload = f.read()
        p = self.split(self.sign())
        self.assertEqual((p["algo"], p["hash"], p["id_type"]), (1, 6, 1))
        self.assertEqual(p["payload"], payload)
        self.assertEqual(p["signer"], b"Example Corp: Build key")
        count = struct.unpack(">H", p["sig"][:2])[0]
        self.assertEqual(count, p["sig_len"] - 2)
        self.assertEqual(count, 256)
        # The value is a PKCS#1 v1.5 signature of the payload's SHA-512 that openssl accepts.
        d = self.tmp.name
        with open(os.path.join(d, "sig"), "wb") as f:
            f.write(p["sig"][2:])
        pub = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", self.cert, "-pubkey",
                              "-noout"], capture_output=True, check=True).stdout
        with open(os.path.join(d, "pub.pem"), "wb") as f:
            f.write(pub)
        r = subprocess.run(["openssl", "dgst", "-sha512", "-verify", os.path.join(d, "pub.pem"),
                            "-signature", os.path.join(d, "sig"), self.payload],
                           capture_output=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_broken_variants(self):
        good = self.split(self.sign())
        flipped = self.split(self.sign("--flip-sig"))
        self.assertEqual(len(flipped["sig"]), len(good["sig"]))
        self.assertEqual(sum(a != b for a, b in zip(flipped["sig"], good["sig"])), 1)
        data = self.sign("--sig-len", "100000")
        self.assertEqual(struct.unpack(">I", data[-len(sign_module.MARKER) - 4:
                                                  -len(sign_module.MARKER)])[0], 100000)
        self.assertEqual(self.split(self.sign("--hash-index", "8"))["hash"], 8)
        self.assertEqual(self.split(self.sign("--hash", "sha1"))["hash"], 2)

    def test_refuses_signed_input(self):
        signed = os.path.join(self.tmp.name, "signed.ko")
        run("sign", "--key", self.key, "--cert", self.cert, self.payload, signed)
        r = subprocess.run([sys.executable, TOOL, "sign", "--key", self.key, "--cert", self.cert,
                            signed, signed + "2"], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("already signed", r.stderr)


if __name__ == "__main__":
    unittest.main()
