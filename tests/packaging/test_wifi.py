"""zentrova-wifi against a fake nmcli: the answer lines the agent parses, the key kept off every
command line, and the refusals."""
import glob
import os
import unittest

from fakes import HelperCase

NMCLI = r'''
case "$*" in
  "-t -e no -f DEVICE,TYPE dev status") printf 'wlan0:wifi\neth0:ethernet\nlo:loopback\n' ;;
  "-t -e no -f DEVICE,STATE dev status") printf 'wlan0:connected\neth0:unavailable\n' ;;
  "-t -e no -f TYPE,STATE dev status") printf 'wifi:connected\nethernet:connected (externally)\n' ;;
  "-t -e no -f IN-USE,SSID dev wifi list ifname wlan0 --rescan no") printf ' :Other\n*:Office:HQ\n' ;;
  "-e no -g IP4.ADDRESS dev show wlan0") printf '10.0.0.5/24\n' ;;
  "-t -e no -f IN-USE,SIGNAL,SECURITY,FREQ,SSID dev wifi list --rescan yes")
     printf '*:70:WPA2:5180 MHz:Cafe:Corner\n :40::2412 MHz:OpenCafe\n :55:WPA1 WPA2:2437 MHz:\n' ;;
  "-t -e no -f UUID,TYPE connection show") printf 'u-1:802-11-wireless\nu-2:802-3-ethernet\nu-3:802-11-wireless\n' ;;
  "-e no -g 802-11-wireless.ssid connection show uuid u-1") printf 'Office\n' ;;
  "-e no -g 802-11-wireless.ssid connection show uuid u-3") printf 'Guest\n' ;;
esac
'''


class WifiHelper(HelperCase):
    def setUp(self):
        super().setUp()
        self.fake("nmcli", NMCLI)
        self.fake("iw", 'printf "Connected to aa:bb\\n\\tSSID: Office\\n\\tsignal: -48 dBm\\n"')

    def test_status_lines(self):
        r = self.run_helper("zentrova-wifi", "status")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(),
                         "wifi\tconnected\tOffice:HQ\t10.0.0.5\t-48\nethernet\tconnected (externally)\n")

    def test_scan_lines(self):
        r = self.run_helper("zentrova-wifi", "scan")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode().splitlines(), [
            "Cafe:Corner\t70\tWPA2\t5\t1",
            "OpenCafe\t40\topen\t2.4\t0",
        ])

    def test_connect_keeps_the_key_off_command_lines(self):
        psk = 'pa$$ "word"\\x'
        r = self.run_helper("zentrova-wifi", "connect", "Office", "hidden", stdin=psk + "\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.decode().startswith("wifi\tconnected\t"))
        for call in self.logged():
            self.assertNotIn(psk, "|".join(call))
        files = glob.glob(os.path.join(self.root, "etc/NetworkManager/system-connections/*.nmconnection"))
        self.assertEqual(len(files), 1)
        self.assertEqual(os.stat(files[0]).st_mode & 0o777, 0o600)
        with open(files[0]) as f:
            text = f.read()
        self.assertIn('psk=pa$$ "word"\\\\x\n', text)
        self.assertIn("ssid=79;102;102;105;99;101;\n", text)
        self.assertIn("hidden=true\n", text)
        # The older profile of the same network goes; the new one is loaded and brought up.
        self.assertIn(["nmcli", "connection", "delete", "uuid", "u-1"], self.logged())
        self.assertTrue(any(c[:3] == ["nmcli", "connection", "load"] for c in self.logged()))

    def test_refusals(self):
        cases = [
            (("connect", "x" * 33), "abcdefgh\n", "ssid must be 1 to 32 characters"),
            (("connect", ""), "abcdefgh\n", "ssid must be 1 to 32 characters"),
            (("connect", "a\nb"), "abcdefgh\n", "ssid must be 1 to 32 characters"),
            (("connect", "Office"), "short\n", "password must be 8 to 63 characters (or empty for an open network)"),
            (("connect", "Office"), "x" * 64 + "\n", "password must be 8 to 63 characters (or empty for an open network)"),
            (("forget", "Nowhere"), "", "no saved network named Nowhere"),
            (("country", "usa"), "", "invalid country code"),
            (("country", "D;"), "", "invalid country code"),
            (("reboot",), "", "unknown verb reboot; use status, scan, connect, forget or country"),
        ]
        for args, stdin, message in cases:
            with self.subTest(args=args):
                self.assertFailsWith(self.run_helper("zentrova-wifi", *args, stdin=stdin), message)
        self.assertFalse(glob.glob(os.path.join(self.root, "etc/NetworkManager/system-connections/*")))

    def test_forget_and_country(self):
        self.assertEqual(self.run_helper("zentrova-wifi", "forget", "Guest").returncode, 0)
        self.assertIn(["nmcli", "connection", "delete", "uuid", "u-3"], self.logged())
        self.assertNotIn(["nmcli", "connection", "delete", "uuid", "u-1"], self.logged())
        self.assertEqual(self.run_helper("zentrova-wifi", "country", "DE").returncode, 0)
        self.assertIn(["iw", "reg", "set", "DE"], self.logged())


if __name__ == "__main__":
    unittest.main()
