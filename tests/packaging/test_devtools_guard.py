"""The kiosk's DevTools guard: the package's nftables rules loaded in a network namespace of their own,
a listener on 127.0.0.1:9222 and on [::1]:9222, and connections from several accounts. The agent's
account name in the rules is replaced by the account that plays the agent here."""
import os
import shutil
import subprocess
import tempfile
import unittest

from fakes import REPO

RULES = os.path.join(REPO, "packaging", "nftables", "zentrova-devtools.nft")
# Connects from the given user to the port and says whether the connection was accepted.
CLIENT = r"""
import socket, sys
family, host = (socket.AF_INET6, "::1") if sys.argv[1] == "6" else (socket.AF_INET, "127.0.0.1")
s = socket.socket(family, socket.SOCK_STREAM)
s.settimeout(5)
try:
    s.connect((host, int(sys.argv[2])))
    print("accepted")
except OSError:
    print("refused")
"""
SERVER = r"""
import socket, sys, time
socks = []
for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, int(sys.argv[1])))
    s.listen(16)
    socks.append(s)
print("listening", flush=True)
time.sleep(60)
"""


@unittest.skipUnless(os.geteuid() == 0 and shutil.which("nft") and shutil.which("unshare") and shutil.which("setpriv"),
                     "needs root, nft, unshare and setpriv")
class DevToolsGuard(unittest.TestCase):
    def test_only_the_agents_account_connects(self):
        tmp = tempfile.mkdtemp(prefix="ztv-guard-")
        self.addCleanup(shutil.rmtree, tmp, True)
        with open(RULES) as f:
            rules = f.read()
        self.assertIn('meta skuid != "zentrova"', rules)
        with open(os.path.join(tmp, "rules.nft"), "w") as f:
            f.write(rules.replace('"zentrova"', "1234"))
        for name, text in (("client.py", CLIENT), ("server.py", SERVER)):
            with open(os.path.join(tmp, name), "w") as f:
                f.write(text)
        os.chmod(tmp, 0o755)
        script = r"""
set -e
ip link set lo up
nft -f "$1/rules.nft"
nft -f "$1/rules.nft"   # loading again replaces the table
python3 "$1/server.py" 9222 >"$1/server.out" &
server=$!
python3 "$1/server.py" 9333 >/dev/null &
other=$!
for _ in $(seq 50); do grep -q listening "$1/server.out" && break; sleep 0.1; done
for family in 4 6; do
  for uid in 1234 0 4321; do
    printf '%s %s 9222 ' "$family" "$uid"
    setpriv --reuid=$uid --regid=$uid --clear-groups python3 "$1/client.py" "$family" 9222
  done
  printf '%s 4321 9333 ' "$family"
  setpriv --reuid=4321 --regid=4321 --clear-groups python3 "$1/client.py" "$family" 9333
done
kill "$server" "$other"
"""
        r = subprocess.run(["unshare", "--net", "bash", "-c", script, "guard", tmp], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = {tuple(line.split()[:3]): line.split()[3] for line in r.stdout.splitlines()}
        expected = {
            # family, account, port            the kiosk's DevTools port answers the agent only
            ("4", "1234", "9222"): "accepted",
            ("4", "0", "9222"): "refused",
            ("4", "4321", "9222"): "refused",
            ("4", "4321", "9333"): "accepted",   # other loopback services are untouched
            ("6", "1234", "9222"): "accepted",
            ("6", "0", "9222"): "refused",
            ("6", "4321", "9222"): "refused",
            ("6", "4321", "9333"): "accepted",
        }
        self.assertEqual(got, expected, r.stdout + r.stderr)
