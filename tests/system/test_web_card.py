"""The README's card example in its own order: the controller starts without a card, the card
with its "tarVI" folder is inserted while it runs, and the web HMI server starts for it and
answers a page (by Digest, as curl logs in) within 10 s."""

import shutil
import unittest

import netlab
import plcprog
import test_web
from plcsys import wait_for
from test_web import CONTROLLER, HTTP_OFF, PEER

DIGEST_CONFIG = "KeepAlive:30\r\nInactivityTimeOut:10\r\nAuthentication:Digest\r\n"


class CardAfterStartTest(unittest.TestCase):
    def setUp(self):
        self.card = test_web.make_card(pem="none", config=DIGEST_CONFIG)
        self.addCleanup(shutil.rmtree, self.card, True)
        self.peer = netlab.PeerNamespace()
        self.addCleanup(self.peer.close)

        def configure(root):
            netlab.store_ethernet_config(root, [netlab.static_interface(CONTROLLER, options=HTTP_OFF)])
        self.c = netlab.NetController(self.peer, "wc", setup=configure)
        self.addCleanup(self.c.close)
        self.peer.run(f"ip addr add {PEER}/24 dev {self.c.peer_if('eth0')}")
        self.assertTrue(wait_for(self.c.ping, 20, 0.1), self.c.stdout())
        self.tool = plcprog.Client.serial(self.c.tool_port, timeout=5.0)
        self.addCleanup(self.tool.close)

    def page(self):
        r = self.c.peer.run(["curl", "-s", "-S", "--max-time", "2", "--digest", "-u",
                             f"{test_web.USER}:{test_web.PASSWORD}", "-o", "/dev/stdout",
                             "-w", "\n%{http_code}", f"http://{CONTROLLER}/"], check=False)
        return r.stdout

    def test_card_inserted_after_start(self):
        # Running without a card nothing serves, once the start-up's look for the folder is over.
        self.assertTrue(wait_for(lambda: self.page().strip() == "000", 20, 0.2), "nothing serves before the card is in")
        test_web.board(self.c.root, "media", "insert", "sd", "--from", self.card)
        self.tool.set_mode(2)
        got = []

        def served():
            got.append(self.page())
            return got[-1].endswith("\n200") and "Plant overview" in got[-1]
        self.assertTrue(wait_for(served, 10, 0.2), (got[-1:], self.c.stdout()[-2000:]))


if __name__ == "__main__":
    unittest.main()
