"""eth0 on DHCP whose server goes away: renewal and rebinding go unanswered, the lease holds
until it runs out, then the interface takes its fallback address."""

import time
import unittest

from plcsys import wait_for
from test_dhcp import DhcpLab, FALLBACK, LEASE


class DhcpExpiryTest(DhcpLab):
    def test_server_gone_keeps_lease_until_it_runs_out(self):
        d = self.serve("198.18.0.50", "198.18.0.59", t1=3, t2=6)
        self.assertTrue(wait_for(lambda: self.leased() is not None, 30, 0.2), self.c.addresses("eth0"))
        address = self.leased()
        bound = time.monotonic()
        d.stop()
        # Renewal and rebinding go unanswered; the address stays while the lease runs.
        time.sleep(30)
        self.assertEqual(self.c.addresses("eth0"), [address])
        # Then the fallback address (the lease ran out 120 s after the last ACK).
        self.assertTrue(wait_for(lambda: self.c.addresses("eth0") == [FALLBACK], LEASE + 40, 0.5),
                        self.c.addresses("eth0"))
        self.assertGreaterEqual(time.monotonic() - bound, LEASE - 10)



if __name__ == "__main__":
    unittest.main()
