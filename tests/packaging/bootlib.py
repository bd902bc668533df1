"""What the boot commands share: a Debian bookworm made by debootstrap from the archive this machine's
apt already uses, booted with systemd-nspawn -b on a private network, the demo control plane driven
from inside that network, and the screen read from the X server's own frame buffer."""
import ctypes
import glob
import json
import os
import shutil
import struct
import subprocess
import tempfile
import time
import urllib.request

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CACHE = os.environ.get("ZTV_BOOT_CACHE", "/var/cache/ztv-boot")
WORKER = "http://127.0.0.1:8080"
SUITE = "bookworm"
BASE_PACKAGES = "systemd,systemd-sysv,dbus,sudo,adduser,procps,openssl,openssh-server,openssh-client,python3"

results = []


def log(text):
    print(text, flush=True)


def run(*cmd, check=True, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise RuntimeError("%s failed (%d):\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r


def check(name, ok, detail=""):
    results.append((name, bool(ok)))
    log(("ok   - " if ok else "FAIL - ") + name + ("" if ok or not detail else ": " + str(detail)[:600]))
    return ok


def wait(what, predicate, timeout=60, interval=0.5):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return None


def summary(began):
    failed = [n for n, ok in results if not ok]
    log("boot: %d checks, %d failed, %.0f s" % (len(results), len(failed), time.monotonic() - began))
    return 1 if failed else 0


# ---- the image ---------------------------------------------------------------------------------

def apt_sources(root="/"):
    """The (types, URIs, suites, architectures) of every enabled entry of apt's sources under root,
    one-line (.list) and deb822 (.sources) alike, in apt's own order."""
    entries = []
    etc = os.path.join(root, "etc/apt")
    for path in [os.path.join(etc, "sources.list")] + sorted(glob.glob(os.path.join(etc, "sources.list.d/*.list"))):
        try:
            lines = open(path).read().splitlines()
        except OSError:
            continue
        for line in lines:
            words = line.split("#", 1)[0].split()
            if len(words) < 3:
                continue
            arches = []
            if words[1].startswith("["):
                end = next(i for i, w in enumerate(words) if w.endswith("]"))
                for option in " ".join(words[1:end + 1]).strip("[]").split():
                    if option.startswith("arch="):
                        arches = option[5:].split(",")
                words = [words[0]] + words[end + 1:]
            entries.append(([words[0]], [words[1]], [words[2]], arches))
    for path in sorted(glob.glob(os.path.join(etc, "sources.list.d/*.sources"))):
        for stanza in open(path).read().split("\n\n"):
            fields, key = {}, None
            for line in stanza.splitlines():
                if line.startswith("#") or not line.strip():
                    continue
                if line[0] in " \t" and key:
                    fields[key] += " " + line.strip()
                elif ":" in line:
                    key, value = line.split(":", 1)
                    key = key.strip().lower()
                    fields[key] = value.strip()
            if fields.get("enabled", "yes").lower() == "no" or "uris" not in fields:
                continue
            entries.append((fields.get("types", "").split(), fields["uris"].split(), fields.get("suites", "").split(),
                            fields.get("architectures", "").split()))
    return entries


def archive(arch, suite=SUITE):
    """The Debian archive this machine installs the suite's packages from: the container is made
    from the same place, whatever mirror or proxy the machine is set up to use."""
    for types, uris, suites, arches in apt_sources():
        if "deb" in types and suite in suites and (not arches or arch in arches):
            for uri in uris:
                if uri.startswith(("http://", "https://", "file:/")):
                    return uri.rstrip("/")
    raise RuntimeError("no apt source of this machine offers %s for %s; add one to /etc/apt/sources.list.d" %
                       (suite, arch))


def tools(*extra):
    missing = [p for p, b in (("debootstrap", "debootstrap"), ("systemd-container", "systemd-nspawn")) + extra
               if not shutil.which(b)]
    if missing:
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run("apt-get", "update", "-qq", env=env)
        run("apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing, env=env)


def nspawn_run(root, *cmd, timeout=1800):
    """A command in the tree as a plain chroot-like container, with the host's network."""
    return run("systemd-nspawn", "-q", "--register=no", "--keep-unit", "-D", root, "--pipe",
               "--setenv=DEBIAN_FRONTEND=noninteractive", *cmd, stdin=subprocess.DEVNULL, timeout=timeout)


def first_alternatives(depends):
    """The package names of a Depends field, each alternative group by its first member."""
    return [group.split("|")[0].split()[0] for group in depends.split(",") if group.strip()]


def base_image(base, arch, packages):
    """A minimal bookworm for arch with the given packages; made once, then reused."""
    if not os.path.exists(os.path.join(base, ".complete")):
        mirror = archive(arch)
        log("boot: debootstrap of a minimal %s %s from %s into %s (once)" % (SUITE, arch, mirror, base))
        shutil.rmtree(base + ".tmp", True)
        run("debootstrap", "--arch=" + arch, "--variant=minbase", "--include=" + BASE_PACKAGES, SUITE, base + ".tmp",
            mirror, timeout=3600)
        shutil.rmtree(base, True)
        os.rename(base + ".tmp", base)
        open(os.path.join(base, ".complete"), "w").close()
    stamp = os.path.join(base, ".depends")
    wanted = " ".join(packages)
    if not os.path.exists(stamp) or open(stamp).read() != wanted:
        log("boot: installing the package's dependencies into the cached image")
        nspawn_run(base, "apt-get", "update", "-qq")
        nspawn_run(base, "apt-get", "install", "-y", "-qq", "--no-install-recommends", *packages)
        nspawn_run(base, "apt-get", "clean")
        with open(stamp, "w") as f:
            f.write(wanted)


def write(work, path, text, mode=0o644):
    path = os.path.join(work, path.lstrip("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def mask(work, *units):
    for unit in units:
        os.symlink("/dev/null", os.path.join(work, "etc/systemd/system", unit))


def copy_tree(base, work):
    shutil.rmtree(work, True)
    run("cp", "-a", base, work)


# ---- the container -----------------------------------------------------------------------------

NMCLI = r"""#!/bin/bash
# Fake NetworkManager client: one Wi-Fi device; a scan hangs while /etc/ztv-boot/scan-hangs exists.
echo "$(id -un) $*" >>/var/log/ztv-boot/nmcli.log
case "$*" in
  *"DEVICE,TYPE dev status"*) printf 'wlan0:wifi\n' ;;
  *"DEVICE,STATE dev status"*) printf 'wlan0:connected\n' ;;
  *"TYPE,STATE dev status"*) printf 'wifi:connected\n' ;;
  *"IN-USE,SSID dev wifi list"*) printf '*:Lobby\n' ;;
  *"dev wifi list --rescan yes"*)
    if [ -e /etc/ztv-boot/scan-hangs ]; then
      (exec -a ztv-fake-scan-child sleep 600) &
      exec -a ztv-fake-scan sleep 600
    fi
    printf '*:70:WPA2:5180 MHz:Lobby\n' ;;
esac
exit 0
"""


class Container:
    def __init__(self, work, name="ztv-boot", ready_timeout=180, network=("--private-network",)):
        self.work = work
        self.console = open(os.path.join(CACHE, name + "-console.log"), "w")
        self.began = time.monotonic()
        self.proc = subprocess.Popen(["systemd-nspawn", "-q", "--register=no", "--keep-unit", "-D", work, "-b",
                                      *network, "--machine=" + name, "--console=passive"],
                                     stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        self.leader = wait("the container's init", self.find_leader, 60)
        if not self.leader:
            self.stop()
            raise RuntimeError("the container did not start; see " + self.console.name)
        # This process joins the container's network, where demo-worker listens on its loopback.
        fd = os.open("/proc/%d/ns/net" % self.leader, os.O_RDONLY)
        if ctypes.CDLL("libc.so.6", use_errno=True).setns(fd, 0x40000000) != 0:
            raise RuntimeError("setns failed")
        os.close(fd)
        self.sh("systemctl is-system-running --wait >/dev/null || true", timeout=ready_timeout)

    def find_leader(self):
        for pid in os.listdir("/proc"):
            if pid.isdigit():
                try:
                    with open("/proc/%s/stat" % pid) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    # Under emulation the process's executable is the emulator; its name is still systemd's.
                    with open("/proc/%s/comm" % pid) as f:
                        name = f.read().strip()
                    if ppid == self.proc.pid and name == "systemd":
                        return int(pid)
                except (OSError, ValueError):
                    pass
        return None

    def sh(self, script, check=False, timeout=120, user=None, stdin=None):
        cmd = ["nsenter", "-t", str(self.leader), "-a", "--", "/usr/bin/env", "-i",
               "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"]
        if user:
            cmd += ["setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"]
        r = subprocess.run(cmd + ["/bin/sh", "-c", script], capture_output=True, text=True, timeout=timeout, input=stdin)
        if check and r.returncode != 0:
            raise RuntimeError("in the container: %s (%d)\n%s%s" % (script, r.returncode, r.stdout, r.stderr))
        return r

    def out(self, script, **kw):
        return self.sh(script, **kw).stdout.strip()

    def unit(self, prop, unit="ztv-agent.service"):
        return self.out("systemctl show -p %s --value %s" % (prop, unit))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.console.close()


def agent_ready(ct, timeout=120):
    return wait("the agent", lambda: ct.unit("ActiveState") == "active" and ct.unit("MainPID") != "0", timeout)


# ---- the control plane -------------------------------------------------------------------------

def admin(method, path, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(WORKER + "/admin/" + path, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.loads(r.read() or b"{}")


def try_admin(method, path, body=None):
    try:
        return admin(method, path, body)
    except OSError:
        return None


def pending_code(timeout=90):
    codes = wait("a pairing code", lambda: (try_admin("GET", "codes") or {}).get("codes"), timeout)
    return codes[0]["code"] if codes else None


def claim(code):
    """Claims the agent's pairing code as the portal would; the first command then waits for the session."""
    return admin("POST", "claim", {"code": code})["device_id"] if code else None


def command(device, type_, args=None, timeout=120):
    cmd = {"type": type_} if args is None else {"type": type_, "args": args}
    # Refused (409) until the device's session is up.
    sent = wait("the session", lambda: try_admin("POST", "command", {"device_id": device, "command": cmd}), 90)
    if not sent:
        return {"status": "not sent"}
    cid = sent["command_id"]

    def answer():
        for m in (try_admin("GET", "messages?device_id=" + device) or {}).get("messages", []):
            if isinstance(m.get("message"), dict) and m["message"].get("command_id") == cid:
                return m["message"]
        return None
    return wait("the answer to " + type_, answer, timeout) or {"status": "no answer"}


# ---- the screen --------------------------------------------------------------------------------

class Frame:
    """One picture of the X server's frame buffer (an XWD file, as Xvfb keeps it), cut to the screen's
    current size: Xvfb keeps its first size and layout in the file when RandR makes the screen smaller."""

    def __init__(self, path, size=None):
        with open(path, "rb") as f:
            data = f.read()
        h = struct.unpack(">25I", data[:100])
        header, width, height, bpp, stride, ncolors = h[0], h[4], h[5], h[11], h[12], h[19]
        if bpp != 32 or h[7] != 0:
            raise RuntimeError("frame buffer: %d bits per pixel, byte order %d" % (bpp, h[7]))
        self.width, self.height = size or (width, height)
        start = header + ncolors * 12
        rows = [data[start + y * stride:start + y * stride + self.width * 4] for y in range(self.height)]
        self.bgrx = b"".join(rows)

    def pixel(self, x, y):
        i = (y * self.width + x) * 4
        b, g, r = self.bgrx[i:i + 3]
        return r, g, b

    def ppm(self):
        rgb = bytearray(self.width * self.height * 3)
        rgb[0::3], rgb[1::3], rgb[2::3] = self.bgrx[2::4], self.bgrx[1::4], self.bgrx[0::4]
        return b"P6\n%d %d\n255\n" % (self.width, self.height) + bytes(rgb)

    def points(self, step=4):
        """A grid over the screen that includes every pixel of its four edges."""
        w, h = self.width, self.height
        for y in range(0, h, step):
            for x in range(0, w, step):
                yield x, y
        for x in range(w):
            yield x, 0
            yield x, h - 1
        for y in range(h):
            yield 0, y
            yield w - 1, y


def near(colour, want, tolerance=24):
    return all(abs(a - b) <= tolerance for a, b in zip(colour, want))


def qr_text_file(path):
    """The text of the QR code in an image file, decoded by zbarimg, or None."""
    r = subprocess.run(["zbarimg", "-q", "--raw", path], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 and r.stdout.strip() else None


def qr_text(frame):
    """The text of the QR code on the screen, or None."""
    with tempfile.NamedTemporaryFile(suffix=".ppm") as f:
        f.write(frame.ppm())
        f.flush()
        return qr_text_file(f.name)


def ready_after(ct, unit="ztv-agent.service"):
    """Seconds from the container's start to the unit's READY (it became active), by systemd's clock."""
    entered = int(ct.unit("ActiveEnterTimestampMonotonic", unit) or 0)
    return entered / 1e6 - ct.began if entered else None
