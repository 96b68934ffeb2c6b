#!/usr/bin/env python3
"""The Debian package end to end: packs the build ($QORV_BUILD_DIR) with
CPack, installs the package into an empty root folder with dpkg --root (no
system install), and checks what a user gets: exactly the expected files with
their modes, the package's control fields, a desktop entry that validates and
whose command and icon are in the package, a polkit action that names the
installed program and asks for an administrator, and installed programs that
start: qorvsctl answers, and the desktop entry's command opens the window
(its first View on a virtual display, when there is one).

Exit 77 (skipped) without root, dpkg or cpack.
"""

import configparser
import glob
import json
import os
import selectors
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET

BUILD = os.environ.get("QORV_BUILD_DIR", "")
CPACK = os.environ.get("QORV_CPACK") or shutil.which("cpack") or ""
PROGRAM = "/usr/lib/qorvsvpn/qorvsvpn"

# path -> mode; every file of the package, nothing else.
EXPECTED = {
    "/usr/bin/qorvsvpn": 0o755,
    "/usr/bin/qorvsctl": 0o755,
    PROGRAM: 0o755,
    "/usr/lib/qorvsvpn/qorvs-core": 0o755,
    "/usr/lib/tmpfiles.d/qorvsvpn.conf": 0o644,
    "/usr/share/applications/qorvsvpn.desktop": 0o644,
    "/usr/share/icons/hicolor/scalable/apps/qorvsvpn.svg": 0o644,
    "/usr/share/polkit-1/actions/net.qorv.vpn.policy": 0o644,
}

failures = []


def check(ok, what):
    print(("ok:   " if ok else "FAIL: ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def run(args, timeout=120, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


def pack(out):
    r = run([CPACK, "-G", "DEB", "-B", out], timeout=480, cwd=BUILD)
    debs = glob.glob(os.path.join(out, "*.deb"))
    if r.returncode != 0 or len(debs) != 1:
        raise SystemExit("FAIL: cpack: %s\n%s" % (r.stdout[-2000:], r.stderr[-2000:]))
    return debs[0]


def install(deb, root):
    for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
        os.makedirs(os.path.join(root, d))
    open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
    # The empty root has none of the libraries the package depends on: that
    # is what --force-depends lets through, and only that.
    r = run(["dpkg", "--root=" + root, "--force-depends", "--force-script-chrootless", "--no-triggers", "-i", deb])
    check(r.returncode == 0, "dpkg --root installs the package%s" % ("" if r.returncode == 0 else ": " + r.stderr[-600:]))
    return r.returncode == 0


def check_control(deb):
    fields = {}
    for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines():
        k, _, v = line.partition(":")
        if k and not k.startswith(" "):
            fields[k] = v.strip()
    check(fields.get("Package") == "qorvsvpn", "the package is qorvsvpn (%s)" % fields.get("Package"))
    check(fields.get("Architecture") == "amd64", "built for amd64 (%s)" % fields.get("Architecture"))
    deps = fields.get("Depends", "")
    check("pkexec" in deps, "it depends on pkexec: %s" % deps)
    check("libwebkit2gtk-4.1" in deps and "libc6" in deps, "its library dependencies come from the programs: %s" % deps)
    names = run(["dpkg-deb", "--ctrl-tarfile", deb]).returncode == 0 and \
        run(["sh", "-c", "dpkg-deb --ctrl-tarfile '%s' | tar -t" % deb]).stdout.split()
    check(not any(n.strip("./") in ("preinst", "postinst", "prerm", "postrm") for n in names or []),
          "no maintainer scripts: installing runs nothing as root")


def check_files(root):
    listed = run(["dpkg", "--root=" + root, "-L", "qorvsvpn"]).stdout.split()
    files = sorted(p for p in listed if os.path.isfile(os.path.join(root, p.lstrip("/"))))
    check(files == sorted(EXPECTED), "the package holds exactly its files:\n  " + "\n  ".join(files))
    for path, mode in EXPECTED.items():
        full = os.path.join(root, path.lstrip("/"))
        try:
            st = os.lstat(full)
        except OSError:
            continue
        check(stat.S_IMODE(st.st_mode) == mode and st.st_uid == 0 and stat.S_ISREG(st.st_mode),
              "%s: mode %o, owner root, a plain file" % (path, mode))
    for exe in ("/usr/bin/qorvsctl", PROGRAM, "/usr/lib/qorvsvpn/qorvs-core"):
        with open(os.path.join(root, exe.lstrip("/")), "rb") as f:
            check(f.read(4) == b"\x7fELF", "%s is a program" % exe)
        st = os.stat(os.path.join(root, exe.lstrip("/")))
        check(not st.st_mode & (stat.S_ISUID | stat.S_ISGID), "%s is neither setuid nor setgid" % exe)


def check_desktop_entry(root):
    path = os.path.join(root, "usr/share/applications/qorvsvpn.desktop")
    if shutil.which("desktop-file-validate"):
        r = run(["desktop-file-validate", path])
        check(r.returncode == 0 and not r.stdout.strip(), "desktop-file-validate: %s" % (r.stdout.strip() or "clean"))
    cp = configparser.ConfigParser(interpolation=None)
    cp.optionxform = str
    cp.read(path)
    e = cp["Desktop Entry"]
    check(e.get("Type") == "Application" and e.get("Name") == "Qorv VPN", "an application named Qorv VPN")
    check("Network;" in e.get("Categories", ""), "listed under Network")
    check(e.get("Terminal") == "false", "no terminal")
    command = e.get("Exec", "").split()
    check(command == ["qorvsvpn"], "Exec runs qorvsvpn from the PATH: %s" % command)
    check(os.access(os.path.join(root, "usr/bin", command[0]), os.X_OK), "the command is installed in /usr/bin")
    icon = e.get("Icon", "")
    check(os.path.isfile(os.path.join(root, "usr/share/icons/hicolor/scalable/apps", icon + ".svg")),
          "its icon %s is in the hicolor theme" % icon)
    return os.path.join(root, "usr/bin", command[0])


def check_policy(root):
    tree = ET.parse(os.path.join(root, "usr/share/polkit-1/actions/net.qorv.vpn.policy"))
    actions = tree.getroot().findall("action")
    check(len(actions) == 1 and actions[0].get("id") == "net.qorv.vpn.run", "one polkit action, net.qorv.vpn.run")
    a = actions[0]
    notes = {n.get("key"): n.text for n in a.findall("annotate")}
    check(notes.get("org.freedesktop.policykit.exec.path") == PROGRAM and os.path.isfile(
        os.path.join(root, PROGRAM.lstrip("/"))), "it lets pkexec run only the installed program %s" % PROGRAM)
    check(notes.get("org.freedesktop.policykit.exec.allow_gui") == "true", "the program may use the display")
    d = a.find("defaults")
    got = {k: d.find(k).text for k in ("allow_any", "allow_inactive", "allow_active")}
    check(got == {"allow_any": "no", "allow_inactive": "no", "allow_active": "auth_admin_keep"},
          "only an administrator of the active session may start it: %s" % got)
    with open(os.path.join(root, "usr/bin/qorvsvpn")) as f:
        launcher = f.read()
    check("exec pkexec" in launcher, "the launcher asks polkit when not root")


def check_qorvsctl(root, scratch):
    data = os.path.join(scratch, "ctl-data")
    r = run([os.path.join(root, "usr/bin/qorvsctl"), "--data-dir", data, "call", "state"], timeout=60)
    try:
        answer = json.loads(r.stdout)
    except ValueError:
        answer = {}
    check("result" in answer and answer["result"].get("signedIn") is False,
          "the installed qorvsctl answers state: %s %s" % (r.stdout.strip()[:120], r.stderr.strip()[-300:]))


def check_window(command, scratch):
    """The desktop entry's command as root: the launcher runs the installed
    program directly, which opens the window and shows its first View."""
    if os.environ.get("QORV_NO_DISPLAY") or not os.environ.get("DISPLAY"):
        print("skip: no display for the window (%s)" % os.environ.get("QORV_NO_DISPLAY", "DISPLAY unset"))
        return
    env = dict(os.environ, QORVS_DATA_DIR=os.path.join(scratch, "gui-data"), QORV_PAGE_MARKS="1")
    p = subprocess.Popen([command], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, start_new_session=True)
    sel = selectors.DefaultSelector()
    sel.register(p.stderr, selectors.EVENT_READ)
    buf, deadline = b"", time.monotonic() + 90
    try:
        while b"qorv-mark first-view" not in buf and time.monotonic() < deadline and p.poll() is None:
            if sel.select(timeout=0.2):
                chunk = os.read(p.stderr.fileno(), 65536)
                if not chunk:
                    break
                buf += chunk
        check(b"qorv-mark first-view" in buf, "the desktop entry's command opens the window and shows a View%s"
              % ("" if b"first-view" in buf else ": " + buf.decode(errors="replace")[-800:]))
        exe = os.path.realpath("/proc/%d/exe" % p.pid) if p.poll() is None else ""
        check(exe.endswith("/usr/lib/qorvsvpn/qorvsvpn"), "the launcher became the installed program (%s)" % exe)
    finally:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        check(p.returncode == 0, "the window ends cleanly on SIGTERM (exit %s)" % p.returncode)
        sel.close()


def main():
    if os.geteuid() != 0:
        print("SKIPPED: installing into a root folder needs root")
        return 77
    if not BUILD or not CPACK or not shutil.which("dpkg") or not shutil.which("dpkg-deb"):
        print("SKIPPED: needs QORV_BUILD_DIR, cpack and dpkg")
        return 77
    scratch = tempfile.mkdtemp(prefix="qorv-package-")
    try:
        deb = pack(os.path.join(scratch, "out"))
        print("package: %s (%d kB)" % (os.path.basename(deb), os.path.getsize(deb) // 1024))
        check_control(deb)
        root = os.path.join(scratch, "root")
        if install(deb, root):
            check_files(root)
            command = check_desktop_entry(root)
            check_policy(root)
            check_qorvsctl(root, scratch)
            check_window(command, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d failure(s)" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
