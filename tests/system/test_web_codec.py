"""The web HMI server's encodings, MD5 and RSA held against Python's own modules: hashlib,
base64, urllib and email.utils; RSA by a text encrypted here (PKCS#1 v1.5, type 2) with the
public key the server publishes, which the server must decrypt to the same text."""

import base64
import email.utils
import hashlib
import os
import random
import subprocess
import unittest
import urllib.parse

TOOL = os.path.join(os.environ.get("PLC_TEST_TOOLS", "../../build/tests/tools"), "webcodec")


class Codec:
    def __init__(self):
        self.proc = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def hx(data):
    return data.hex() if data else "-"


class WebCodecTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.codec = Codec()
        cls.rng = random.Random(20)

    @classmethod
    def tearDownClass(cls):
        cls.codec.close()

    def samples(self, count=200):
        yield b""
        for n in list(range(1, 70)) + [self.rng.randrange(70, 3000) for _ in range(count)]:
            yield bytes(self.rng.randrange(256) for _ in range(n))

    def test_md5_as_hashlib(self):
        for data in self.samples():
            self.assertEqual(self.codec.ask("md5 " + hx(data)), hashlib.md5(data).hexdigest(), data[:16])

    def test_base64_both_ways_as_the_base64_module(self):
        for data in self.samples():
            text = base64.b64encode(data)
            self.assertEqual(self.codec.ask("b64enc " + hx(data)), text.decode() or "-")
            self.assertEqual(self.codec.ask("b64dec " + hx(text)), hx(data))
            # Line breaks and spaces inside the text are skipped, as MIME writers put them.
            wrapped = base64.encodebytes(data).replace(b"\n", b"\r\n ")
            self.assertEqual(self.codec.ask("b64dec " + hx(wrapped)), hx(data))
        self.assertEqual(self.codec.ask("b64dec " + hx(b"YWJ")), "error -1")

    def test_percent_encoding_as_urllib(self):
        alphabet = b"ab%+2F0zZ %%4g/?&=\xc3\xa9"
        for _ in range(400):
            text = bytes(self.rng.choice(alphabet) for _ in range(self.rng.randrange(0, 40)))
            self.assertEqual(self.codec.ask("urldec %s 0" % hx(text)),
                             hx(urllib.parse.unquote_to_bytes(text)), text)
            plus = urllib.parse.unquote_to_bytes(text.replace(b"+", b" "))
            self.assertEqual(self.codec.ask("urldec %s 1" % hx(text)), hx(plus), text)
        for data in self.samples(50):
            encoded = self.codec.ask("urlenc " + hx(data))
            self.assertEqual(urllib.parse.unquote_to_bytes(encoded.replace("+", " ") if encoded != "-" else ""),
                             data)
            # Only letters and digits stay as they are.
            self.assertEqual(encoded if encoded != "-" else "",
                             urllib.parse.quote_plus(data, safe="").replace("_", "%5F").replace(".", "%2E")
                             .replace("-", "%2D").replace("~", "%7E"))

    def test_http_dates_as_email_utils(self):
        for _ in range(300):
            t = self.rng.randrange(0, 2**31)
            text = email.utils.formatdate(t, usegmt=True)
            self.assertEqual(self.codec.ask("httpdate %d" % t), text)
            self.assertEqual(int(self.codec.ask("parsedate " + hx(text.encode()))), t)
            # The asctime form that old clients send.
            asc = email.utils.parsedate_to_datetime(text).strftime("%a %b %e %H:%M:%S %Y")
            self.assertEqual(int(self.codec.ask("parsedate " + hx(asc.encode()))), t, asc)

    def test_rsa_text_encrypted_here_decrypts_there(self):
        modulus_hex, exponent_hex = self.codec.ask("rsakey").split()
        n, e = int(modulus_hex, 16), int(exponent_hex, 16)
        self.assertEqual(e, 65537)
        self.assertEqual(n.bit_length(), 1024)
        k = 128
        for length in (0, 1, 16, 40, 117):
            message = bytes(self.rng.randrange(1, 256) for _ in range(length))
            padding = bytes(self.rng.randrange(1, 256) for _ in range(k - 3 - length))
            block = b"\x00\x02" + padding + b"\x00" + message
            cipher = pow(int.from_bytes(block, "big"), e, n).to_bytes(k, "big")
            self.assertEqual(self.codec.ask("rsadec " + cipher.hex()), hx(message), length)
        # A type-1 (signature) block is not a message.
        block = b"\x00\x01" + b"\xff" * (k - 3 - 5) + b"\x00hello"
        cipher = pow(int.from_bytes(block, "big"), e, n).to_bytes(k, "big")
        self.assertEqual(self.codec.ask("rsadec " + cipher.hex()), "error")


if __name__ == "__main__":
    unittest.main()
