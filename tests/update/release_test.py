#!/usr/bin/python3
"""The release command end to end, with a throwaway code-signing CA and minisign key made here:
scripts/release.sh makes build 16 (with two mirrors and a rollout of 10 %) and then build 17
with the same key; osslsigncode accepts 17's .exe against the CA; each manifest names both
files with their digests (16's with every mirror's URLs) and its signature verifies, and the
listing names every URL that each file goes to; served on loopback, build 16 updates itself to
17, natively and as the .exe under Wine, and 17 then finds "No updates available". A manifest
changed after signing stops build 16 before it downloads anything, after it tried each mirror,
and so does 16's own signed manifest served again to build 17. Release 17 is written over a
copy of release 16 and killed the moment its --out changes: --out then holds one whole release.

release_test.py <build dir for the release> <port>
"""
import glob
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
import zorv_harness as h  # noqa: E402

root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
port = int(sys.argv[2]) if __name__ == "__main__" else 18344
base_url = "http://127.0.0.1:%d/zorv-desktop" % port
manifest_url = base_url + "/version.json"
# Release 16's mirrors: one on the test's server, one where nothing listens.
mirrors = ["http://127.0.0.1:%d/mirror-a" % port, "http://[::1]:%d/mirror-b" % port]


def run(*args, **kwargs):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kwargs)


def make_keys(work):
    """A CA, a code-signing certificate it issued (in a .pfx with a password), a minisign key."""
    k = {name: os.path.join(work, name) for name in
         ("ca.key", "ca.pem", "signer.key", "signer.csr", "signer.pem", "signer.ext", "signer.pfx", "password",
          "minisign.key", "minisign.pub", "stand-in.msi")}
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Throwaway Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
        "-keyout", k["ca.key"], "-out", k["ca.pem"])
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=ZORV Desktop test signer",
        "-keyout", k["signer.key"], "-out", k["signer.csr"])
    with open(k["signer.ext"], "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    run("openssl", "x509", "-req", "-in", k["signer.csr"], "-CA", k["ca.pem"], "-CAkey", k["ca.key"],
        "-CAcreateserial", "-days", "2", "-extfile", k["signer.ext"], "-out", k["signer.pem"])
    # The first line is the password, for openssl and osslsigncode alike.
    with open(k["password"], "w") as f:
        f.write("a throwaway password\nnot part of it\n")
    run("openssl", "pkcs12", "-export", "-in", k["signer.pem"], "-inkey", k["signer.key"], "-certfile", k["ca.pem"],
        "-passout", "file:" + k["password"], "-out", k["signer.pfx"])
    run("minisign", "-G", "-W", "-p", k["minisign.pub"], "-s", k["minisign.key"])
    # No copy of the driver package is at hand: a stand-in, carried because of --any-msi.
    with open(k["stand-in.msi"], "wb") as f:
        f.write(b"This file stands in for the capture driver's installer package.\n")
    return k


def release_args(keys, version, out, build_dir, changed=(), extra=()):
    flags = {"--version": str(version), "--base-url": base_url, "--manifest-url": manifest_url,
             "--server-host": "localhost", "--server-address": "127.0.0.1:27015", "--msi": keys["stand-in.msi"],
             "--pfx": keys["signer.pfx"], "--pfx-password-file": keys["password"],
             "--minisign-key": keys["minisign.key"], "--out": out, "--build-dir": build_dir}
    flags.update(changed)
    args = [arg for flag in flags.items() for arg in flag] + list(extra)
    return ["bash", os.path.join(root, "scripts", "release.sh"), "--any-msi"] + args


def release_command(keys, version, out, build_dir, env=None, changed=(), extra=()):
    return subprocess.run(release_args(keys, version, out, build_dir, changed, extra), capture_output=True, text=True,
                          stdin=subprocess.DEVNULL, env=env)


def snapshot(folder):
    """Every entry of `folder` with its bytes' digest and modification time."""
    return {name: (digest(os.path.join(folder, name)), os.stat(os.path.join(folder, name)).st_mtime_ns)
            for name in sorted(os.listdir(folder))}


def refusals(keys):
    """Settings that CMake or the URL would split or change, a port no URL can carry, the same
    for each mirror, a rollout that is no whole percentage from 1 to 100, an --out that is a
    file or holds anything but a release: each refused with exit status 2 before anything is
    built or written."""
    a_file = os.path.join(work, "a-file")
    with open(a_file, "w") as f:
        f.write("not a folder\n")
    nested = os.path.join(work, "out-with-a-folder")
    os.makedirs(os.path.join(nested, "version.json"))
    other = os.path.join(work, "out-with-another-file")
    os.makedirs(other)
    with open(os.path.join(other, "notes.txt"), "w") as f:
        f.write("the maker's own notes\n")
    odd_msi = os.path.join(work, "odd;name.msi")
    shutil.copy(keys["stand-in.msi"], odd_msi)
    origin = "http://127.0.0.1:%d" % port
    rows = [
        ("port above 65535", {"--base-url": "http://127.0.0.1:99999/zorv-desktop"}, "port outside 1-65535"),
        ("port 0", {"--manifest-url": "http://127.0.0.1:0/zorv-desktop/version.json"}, "port outside 1-65535"),
        ("list separator", {"--manifest-url": origin + "/a;b/version.json"}, "would split or change"),
        ("blank", {"--base-url": origin + "/a b"}, "blank, quote or backslash"),
        ("quote", {"--base-url": origin + "/a'b"}, "would split or change"),
        ("backslash", {"--base-url": origin + "/a\\b"}, "blank, quote or backslash"),
        ("control character", {"--base-url": origin + "/a\x7fb"}, "blank, quote or backslash"),
        ("CMake variable", {"--base-url": origin + "/${x}"}, "would split or change"),
        ("broken escape", {"--base-url": origin + "/a%zz"}, "not followed by two hex digits"),
        ("dot segment", {"--manifest-url": origin + "/a/../version.json"}, "segment"),
        ("list separator in --msi", {"--msi": odd_msi}, "--msi holds a ';'"),
        ("list separator in --build-dir", {"--build-dir": os.path.join(work, "b;c")}, "--build-dir holds a ';'"),
        ("--out is a file", {"--out": a_file}, "--out is not a folder"),
        ("a folder at version.json in --out", {"--out": nested}, "something other than a file at version.json"),
        ("another file in --out", {"--out": other}, "--out holds notes.txt, which is no part of a release"),
        ("mirror port above 65535", {"--mirror": "http://127.0.0.1:99999/m"}, "--mirror has a port outside 1-65535"),
        ("mirror not https", {"--mirror": "http://mirror.zorv.test/z"}, "--mirror must be https"),
        ("mirror placeholder", {"--mirror": "https://mirror.example.net/z"}, "--mirror names a placeholder host"),
        ("list separator in a mirror", {"--mirror": origin + "/a;b"}, "would split or change"),
        ("mirror given twice", {"--mirror": origin + "/m"}, "--mirror is given twice"),
        ("mirror is the base URL", {"--mirror": base_url}, "--mirror repeats --base-url"),
        ("rollout 0", {"--rollout": "0"}, "--rollout must be a whole percentage from 1 to 100"),
        ("rollout 101", {"--rollout": "101"}, "--rollout must be a whole percentage from 1 to 100"),
        ("rollout 2.5", {"--rollout": "2.5"}, "--rollout must be a whole percentage from 1 to 100"),
        ("reconnect setting", {"--reconnect-waits-for-server": "yes"}, "must be on or off, not \"yes\""),
    ]
    build = os.path.join(work, "refused-build")
    before = sorted(os.listdir(work))
    for name, changed, text in rows:
        extra = ["--mirror", origin + "/m"] if name == "mirror given twice" else []
        result = release_command(keys, 17, os.path.join(work, "refused-out"), build, changed=changed, extra=extra)
        lines = [line for line in result.stderr.splitlines() if not line.startswith("release: warning: --msi")]
        assert result.returncode == 2 and len(lines) == 1 and text in lines[0], (name, result.returncode, lines)
        assert sorted(os.listdir(work)) == before, (name, "wrote", set(os.listdir(work)) - set(before))
    with open(a_file) as f:
        assert f.read() == "not a folder\n"
    assert os.listdir(nested) == ["version.json"] and os.listdir(other) == ["notes.txt"]


def failed_release_leaves_the_previous_one(keys, dist):
    """minisign fails after both builds: --out keeps the previous release as it was, and the
    staging folder beside it is gone."""
    stub = os.path.join(work, "failing-minisign")
    os.makedirs(stub)
    with open(os.path.join(stub, "minisign"), "w") as f:
        f.write("#!/bin/sh\n"
                "for a in \"$@\"; do [ \"$a\" = -S ] && { echo 'minisign: no password given' >&2; exit 1; }; done\n"
                "exec %s \"$@\"\n" % shutil.which("minisign"))
    os.chmod(os.path.join(stub, "minisign"), 0o755)
    env = dict(os.environ, PATH=stub + os.pathsep + os.environ["PATH"])
    before, beside = snapshot(dist), sorted(os.listdir(os.path.dirname(dist)))
    result = release_command(keys, 17, dist, os.path.join(build_dir, "build"), env=env)
    assert result.returncode == 1 and "release: signing version.json failed" in result.stderr, result.stderr
    assert snapshot(dist) == before, "the previous release changed"
    assert sorted(os.listdir(os.path.dirname(dist))) == beside, "something was left beside --out"


def reconnect_setting():
    """ZORV_RECONNECT_WAITS_FOR_SERVER as the release's last builds were configured."""
    found = set()
    for name in ("windows", "linux"):
        with open(os.path.join(build_dir, "build", name, "CMakeCache.txt")) as f:
            found |= {line.split("=", 1)[1].strip() for line in f
                      if line.startswith("ZORV_RECONNECT_WAITS_FOR_SERVER:")}
    return found


def release_16(keys):
    """Release 16 with two mirrors, a rollout of 10 % and the reconnect setting off: the listing
    names each file's digest and every URL it goes to, and nothing is left beside --out."""
    out = os.path.join(work, "dist16")
    extra = ["--mirror", mirrors[0], "--mirror", mirrors[1] + "/", "--rollout", "10",
             "--reconnect-waits-for-server", "off"]
    result = release_command(keys, 16, out, os.path.join(build_dir, "build"), extra=extra)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "release: warning: --msi is not the Win10Pcap 10.2 package" in result.stderr, result.stderr
    listing = result.stdout[result.stdout.index("release: version 16 written to %s, offered to 10 %%" % out):]
    uploads = {
        "zorv-desktop.exe": [base_url + "/zorv-desktop.exe"] + [m + "/zorv-desktop.exe" for m in mirrors],
        "zorv-desktop": [base_url + "/zorv-desktop"] + [m + "/zorv-desktop" for m in mirrors],
        "version.json.minisig": [manifest_url + ".minisig"] + [m + "/version.json.minisig" for m in mirrors],
        "version.json": [manifest_url] + [m + "/version.json" for m in mirrors],
    }
    expected = []
    for name, urls in uploads.items():
        expected.append("%s sha256 %s" % (name, digest(os.path.join(out, name))))
        expected += ["upload to " + url for url in urls]
    rows = [" ".join(line.split()) for line in listing.splitlines()[1:] if not line.startswith("release: ")]
    assert rows == expected, (rows, expected)
    assert not glob.glob(os.path.join(work, ".dist16.staging-*")), os.listdir(work)
    check_manifest(keys, out, 16, mirrors, 10)
    assert reconnect_setting() == {"OFF"}, reconnect_setting()
    return out


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def check_manifest(keys, dist, version, mirrors=(), rollout=None):
    """The manifest names this version, the rollout, and each file with its digest at every URL,
    and its signature verifies: the files in `dist` are one whole release."""
    with open(os.path.join(dist, "version.json"), "rb") as f:
        manifest = json.load(f)
    assert manifest["version"] == version and manifest.get("rollout") == rollout, manifest
    for platform, name in (("windows", "zorv-desktop.exe"), ("linux", "zorv-desktop")):
        entry = manifest["download"][platform]
        want = {"url": base_url + "/" + name, "checksum": digest(os.path.join(dist, name))}
        if mirrors:
            want["urls"] = [m + "/" + name for m in mirrors]
        assert entry == want, entry
    verified = run("minisign", "-V", "-p", keys["minisign.pub"], "-m", os.path.join(dist, "version.json")).stdout
    assert "Trusted comment: version:%d time:%d\n" % (version, signing_time(dist)) in verified, verified


def check_release(keys, dist):
    verify = subprocess.run(["osslsigncode", "verify", "-CAfile", keys["ca.pem"], "-in",
                             os.path.join(dist, "zorv-desktop.exe")], capture_output=True, text=True)
    assert verify.returncode == 0 and "Signature verification: ok" in verify.stdout, verify.stdout + verify.stderr
    check_manifest(keys, dist, 17)


def entries(folder):
    """Each entry of `folder` with its inode and modification time: cheap enough to take again and again."""
    out = {}
    for name in os.listdir(folder):
        info = os.stat(os.path.join(folder, name))
        out[name] = (info.st_ino, info.st_mtime_ns)
    return out


def changed(folder, before):
    try:
        return entries(folder) != before
    except OSError:  # an entry went between the listing and its stat
        return True


def release_17_killed_at_the_swap(keys, dist16):
    """Release 17 into an --out that holds a copy of release 16, killed with its whole process group
    as soon as anything in --out changes: --out then holds the whole of release 17 (a move of one
    file after another would have been caught half-way)."""
    out = os.path.join(work, "dist17")
    shutil.copytree(dist16, out)
    before = entries(out)
    log = open(os.path.join(work, "release17.out"), "w")
    proc = subprocess.Popen(release_args(keys, 17, out, os.path.join(build_dir, "build")), stdout=log,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        # Watched closely only once the last file is being written beside --out.
        while proc.poll() is None and not glob.glob(os.path.join(work, ".dist17.staging-*", "version.json")):
            time.sleep(0.05)
        while proc.poll() is None and not changed(out, before):
            pass
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait()
    finally:
        log.close()
    with open(log.name) as f:
        assert entries(out) != before, "release 17 changed nothing: " + f.read()
    check_manifest(keys, out, 17)
    # Not given: on, although the warm build folders had it off.
    assert reconnect_setting() == {"ON"}, reconnect_setting()
    # The kill may leave the previous release at the staging name.
    for leftover in glob.glob(os.path.join(work, ".dist17.staging-*")):
        shutil.rmtree(leftover)
    return out


def serve(dist, manifest=None):
    files = {}
    for name in ("zorv-desktop.exe", "zorv-desktop", "version.json.minisig"):
        with open(os.path.join(dist, name), "rb") as f:
            files["/zorv-desktop/" + name] = f.read()
    if manifest is None:
        with open(os.path.join(dist, "version.json"), "rb") as f:
            manifest = f.read()
    return h.ManifestServer(port, manifest, files=files)


def start(dist, wine, scratch):
    name = "zorv-desktop.exe" if wine else "zorv-desktop"
    target = os.path.join(scratch, name)
    shutil.copy(os.path.join(dist, name), target)
    env = dict(os.environ)
    log_dir = h.wine_temp_dir() if wine else scratch
    if not wine:
        env["TMPDIR"] = scratch
    log_path = os.path.join(log_dir, "Velmorandix", "logs.txt")
    before = len(h.read_log(log_path))
    proc = subprocess.Popen((["wine"] if wine else []) + [target], env=env, cwd=scratch, stdin=subprocess.DEVNULL)
    return name, target, proc, lambda: h.log_messages(h.read_log(log_path)[before:])


def updates_to_17(dist16, dist17, wine):
    scratch = tempfile.mkdtemp(dir=work, prefix="wine-" if wine else "native-")
    server = serve(dist17)
    name, target, proc, messages = start(dist16, wine, scratch)
    try:
        first = h.wait_for(lambda: h.windows_of([proc.pid]), 120, "build 16's window")[0]
        second = h.wait_for(lambda: h.windows_of([p for p in h.processes_from(scratch, name) if p != proc.pid]), 180,
                            "the window of the released build 17")[0]
        h.wait_for(lambda: h.window_geometry(second)[0] >= 590, 120, "build 17's main screen")
        assert digest(target) == digest(os.path.join(dist17, name)), "the file at the path is the released 17"
        h.close_until(second, lambda: not h.window_exists(second))
        h.wait_for(lambda: h.window_geometry(first)[0] >= 590, 120, "build 16's main screen")
        code = h.close_and_wait(proc, first)
    finally:
        h.kill_processes_from(proc, scratch, name)
        server.close()
    assert code == 0, "build 16 exited with %d" % code
    log = messages()
    restart = log.index("Update downloaded. Restarting")
    assert "Update available. Downloading from %s/%s" % (base_url, name) in log[:restart], log
    # The released 17 checks the signed manifest and finds itself.
    assert "No updates available" in log[restart:], log
    for path, count in (("/zorv-desktop/version.json", 2), ("/zorv-desktop/version.json.minisig", 2),
                        ("/zorv-desktop/" + name, 1)):
        assert server.requests.count(path) == count, (path, server.requests)


def refused_run(served, running, wine, prefix, timeout, manifest=None):
    """Runs the build of `running` against the manifest of `served` (or `manifest`): it must end
    with status 1, download nothing and leave its own file in place. Returns its log lines."""
    scratch = tempfile.mkdtemp(dir=work, prefix=prefix)
    server = serve(served, manifest=manifest)
    name, target, proc, messages = start(running, wine, scratch)
    try:
        code = h.wait_exit(proc, timeout)
    finally:
        h.kill_processes_from(proc, scratch, name)
        server.close()
    assert code == 1, "the build exited with %d" % code
    assert not any(p.endswith(name) for p in server.requests), server.requests
    assert digest(target) == digest(os.path.join(running, name)), "the build is left in place"
    return messages()


def changed_manifest_is_refused(dist16, dist17):
    """Build 16 carries its mirrors: the first has no signed manifest, nothing listens at the second."""
    with open(os.path.join(dist17, "version.json"), "rb") as f:
        changed = f.read().replace(b'"version": 17', b'"version": 18')
    messages = refused_run(dist17, dist16, False, "changed-", 120, manifest=changed)
    here, there = "127.0.0.1:%d" % port, "[::1]:%d" % port
    tried = [m for m in messages if m.startswith("Update check at ")]
    assert tried[0] == ("Update check at %s failed: manifest signature: the signature does not match the manifest; "
                        "trying %s" % (here, here)), messages
    assert tried[1] == ("Update check at %s failed: manifest signature: no signature file: %s/version.json.minisig "
                        "answered with status 404; trying %s" % (here, mirrors[0], there)) and len(tried) == 2, messages
    assert messages[messages.index(tried[1]) + 1].startswith('Get "%s/version.json": ' % mirrors[1]), messages


def replayed_manifest_is_refused(dist16, dist17, wine):
    """Release 16's signed manifest, served again: build 17 was released after it was signed."""
    messages = refused_run(dist16, dist17, wine, "replay-", 180)
    refusal = [m for m in messages if m.startswith("manifest signature: signed at ")]
    assert refusal and "before this build was released at" in refusal[0], messages


def signing_time(dist):
    with open(os.path.join(dist, "version.json.minisig")) as f:
        comment = f.read().splitlines()[2]
    return int(comment.split("time:")[1].split()[0])


if __name__ == "__main__":
    build_dir = os.path.abspath(sys.argv[1])
    os.makedirs(build_dir, exist_ok=True)
    work = tempfile.mkdtemp(dir=build_dir, prefix="run-")
    keys = make_keys(work)
    refusals(keys)
    print("refusals ok")
    dist16 = release_16(keys)
    failed_release_leaves_the_previous_one(keys, dist16)
    print("failed release left the previous one ok")
    # Release 17 must begin in a later second than 16's manifest was signed in.
    signed16 = signing_time(dist16)
    while int(time.time()) <= signed16:
        time.sleep(0.05)
    dist17 = release_17_killed_at_the_swap(keys, dist16)
    check_release(keys, dist17)
    print("release ok")
    display = h.own_display()
    try:
        changed_manifest_is_refused(dist16, dist17)
        print("changed manifest refused ok")
        for wine in (False, True):
            replayed_manifest_is_refused(dist16, dist17, wine)
        print("replayed manifest refused ok")
        updates_to_17(dist16, dist17, wine=False)
        print("native update ok")
        updates_to_17(dist16, dist17, wine=True)
        print("wine update ok")
    finally:
        display.kill()
    shutil.rmtree(work)
