"""Firmware installer end to end: the program started with one argument installs from a laid-out
medium. The simulated board records the flash and shell commands instead of running them; the
recorded lines are the installer's, in order, and a failing step is reported as failed."""

import os
import subprocess
import sys
import unittest

from plcsys import Controller, wait_for

TOOLS = os.environ.get("PLC_TOOLS", os.path.join(os.path.dirname(__file__), "../../tools"))

EXPECTED = [
    "umount /mnt/USB0",
    "sync",
    "mount /dev/mmcblk0p1 /mnt/USB",
    "flash_eraseall /dev/mtd0",
    "kobs-ng init /mnt/USB/vdkern.sb",
    "umount /mnt/firm",
    "umount /mnt/cfg",
    "ubidetach /dev/ubi_ctrl -d 0",
    "ubiformat /dev/mtd1 -q",
    "ubiattach /dev/ubi_ctrl -d 0 -m 1",
    "ubimkvol /dev/ubi0 -N rootfs1 -s 26MiB",
    "ubimkvol /dev/ubi0 -N firm -s 13MiB",
    "ubimkvol /dev/ubi0 -N cfg -s 64MiB",
    "ubiupdatevol /dev/ubi0_0 /mnt/USB/vdinit.ufs",
    "ubiupdatevol /dev/ubi0_1 /mnt/USB/vdfirm.ufs",
    "ubiupdatevol /dev/ubi0_2 /mnt/USB/vdcfg.ufs",
    "mount -t ubifs ubi0:firm /mnt/firm",
    "mount -t ubifs ubi0:cfg /mnt/cfg",
    "cp /mnt/USB/mfw400 /mnt/firm/firmware",
    "rm /mnt/USB/MACIDS.TXT",
    "rm /mnt/USB/MACIDS.TXT",
    "mount -t ubifs ubi0:rootfs1 /mnt/rwfs",
    "mkdir /dev/shm/update",
    "unzip /mnt/USB/update.init -d /dev/shm/update",
    "mkdir -p '/mnt/rwfs/opt/extra'",
    "cp '/dev/shm/update/extra.txt' '/mnt/rwfs/opt/extra/extra.txt'",
    "cp /mnt/USB/mfw400 /mnt/firm/firmware",
    "sync",
    "umount /mnt/USB0",
    "umount /mnt/firm",
    "umount /mnt/cfg",
]


def lay_out(root, fail=None):
    subprocess.run([sys.executable, os.path.join(TOOLS, "board.py"), "--root", root, "media", "insert", "sd"],
                   check=True)
    card = os.path.join(root, "dev/mmcblk0p1")
    for name in ("vdkern.sb", "vdinit.ufs", "vdfirm.ufs", "vdcfg.ufs", "mfw400", "update.init"):
        with open(os.path.join(card, name), "wb") as f:
            f.write(b"image of " + name.encode())
    with open(os.path.join(card, "MACIDS.TXT"), "w", newline="") as f:
        f.write("02:00:00:00:00:10\r\n02:00:00:00:00:20\r\n")
    with open(os.path.join(card, "oeminfo.txt"), "w") as f:
        f.write("7\n")
    os.makedirs(os.path.join(root, "usr/bin"), exist_ok=True)
    open(os.path.join(root, "usr/bin/ubiformat"), "w").close()
    # What unzip would have unpacked from update.init (the simulated board only records it).
    os.makedirs(os.path.join(root, "dev/shm/update"), exist_ok=True)
    with open(os.path.join(root, "dev/shm/update/path.info"), "w", newline="") as f:
        f.write("mkdir -p /mnt/rwfs/opt/extra\rcp /dev/shm/update/extra.txt /mnt/rwfs/opt/extra/extra.txt\r")
    if fail:
        os.makedirs(os.path.join(root, "sim"), exist_ok=True)
        with open(os.path.join(root, "sim/shell-fail"), "w") as f:
            f.write(fail + "\n")


class InstallerTest(unittest.TestCase):
    def start(self, fail=None):
        c = Controller(args=("install",), setup=lambda root: lay_out(root, fail), serial=False)
        self.addCleanup(c.close)
        return c

    def shell_lines(self, c):
        """The installer's shell lines (start-up's own come before them)."""
        lines = [line[len("shell: "):] for line in c.log() if line.startswith("shell: ")]
        return lines[lines.index(EXPECTED[0]):] if EXPECTED[0] in lines else lines

    def test_a_laid_out_medium_installs(self):
        c = self.start()
        self.assertTrue(wait_for(lambda: "Installer: done" in c.stdout(), 60, 0.1), c.stdout())
        self.assertIn("Installer: done, needed 0x37 done 0x17", c.stdout())
        self.assertEqual(self.shell_lines(c)[:len(EXPECTED)], EXPECTED)
        with open(c.path("/mnt/cfg/TINYIMGE.BIN"), "rb") as f:
            image = f.read()
        self.assertEqual(image[8:14], bytes([2, 0, 0, 0, 0, 0x10]))
        self.assertEqual(image[14:20], bytes([2, 0, 0, 0, 0, 0x11]))
        with open(c.path("/dev/mmcblk0p1/MACIDS.TXT"), newline="") as f:
            self.assertEqual(f.read(), "02:00:00:00:00:12\r\n02:00:00:00:00:20\r\n")
        with open(c.path("/mnt/cfg/oeminfo"), "rb") as f:
            self.assertEqual(f.read(), b"\x07")
        # The installer ends in a warm reset.
        self.assertTrue(wait_for(lambda: "device: reboot" in c.log(), 30, 0.1), c.log())

    def test_a_failing_step_is_reported_as_failed(self):
        c = self.start(fail="ubiupdatevol /dev/ubi0_1")
        self.assertTrue(wait_for(lambda: "Installer: failed" in c.stdout(), 60, 0.1), c.stdout())
        out = c.stdout()
        self.assertIn('Installer: "ubiupdatevol /dev/ubi0_1 /mnt/USB/vdfirm.ufs" failed (1)', out)
        lines = self.shell_lines(c)
        self.assertNotIn("ubiupdatevol /dev/ubi0_2 /mnt/USB/vdcfg.ufs", lines)
        self.assertIn("installer: failed, needed 0x37 done 0x05", c.log())
        self.assertFalse(os.path.exists(c.path("/mnt/cfg/TINYIMGE.BIN")))
        self.assertNotIn("device: reboot", c.log())
        self.assertTrue(c.running())


if __name__ == "__main__":
    unittest.main()
