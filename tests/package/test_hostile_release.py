#!/usr/bin/python3
"""scripts/verify-release against hostile release folders.

A small release of two packages (a tarball and a zip, with their bills of
materials and SHA256SUMS, consistent with each other) passes; then each copy
that carries one hostile thing, consistent in all else, must fail the check
with its one line, end in time, with no traceback, and write nothing outside
the check's own folder: a link, a device-like or doubled member, a member
outside the package's folder, a FIFO, a folder or a link named like a
package, a file or a member past the check's bounds, a bill that lacks what
the check reads, a jar name from a bill that leads out of the rebuild's
folder, and a release of another commit, whose rebuild stops there.
Needs python3 and osslsigncode (the check's own tool); ends with 77 without
them.
"""
import copy
import gzip
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile
import warnings
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECK = os.path.join(ROOT, "scripts", "verify-release")
TAR = "zentrak-1.0.0-linux-x86_64.tar.gz"
ZIP = "Tramvolo-1.0.0-x86.zip"
TOP = "zentrak-1.0.0-linux-x86_64"
BOUND = 256 << 20  # the check's bound on a file and on what a package unpacks to


def sha(data):
    return hashlib.sha256(data).hexdigest()


def commit():
    r = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], capture_output=True, text=True)
    return r.stdout.strip() if r.returncode == 0 else "0" * 40


class Release:
    """A release folder in the making: members of each package, its bills'
    files and properties; written whole by write()."""

    def __init__(self):
        self.tar = [("dir", TOP, None), ("file", f"{TOP}/zenjrun", b"launcher\n"),
                    ("file", f"{TOP}/tramvolo.jar", b"PK sample\n")]
        self.zip = [("dir", "Tramvolo/", None), ("file", "Tramvolo/Zentraker.cfg", b"a=b\r\n"),
                    ("file", "Tramvolo/tramvolo.jar", b"PK sample\n")]
        self.props = {"source-commit": commit(), "source-date-epoch": "1700000000",
                      "signed": "no", "configuration": "packaging/Zentraker.cfg",
                      "jar": "tramvolo.jar"}
        self.bill_files = {}  # package: {name: bytes}, where not the members' own
        self.change_bill = {}  # package: a function that changes its bill

    def write_tar(self, path):
        with tarfile.open(path, "w:gz", format=tarfile.GNU_FORMAT) as t:
            for kind, name, data in self.tar:
                info = tarfile.TarInfo(name)
                if kind == "dir":
                    info.type, info.mode = tarfile.DIRTYPE, 0o755
                    t.addfile(info)
                elif kind == "file":
                    info.size = len(data)
                    t.addfile(info, io.BytesIO(data))
                else:  # a link: data is its target
                    info.type, info.linkname = kind, data
                    t.addfile(info)

    def write_zip(self, path):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a name twice, on purpose
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                for kind, name, data in self.zip:
                    info = zipfile.ZipInfo(name)
                    info.create_system = 3
                    mode = {"dir": stat.S_IFDIR | 0o755, "file": stat.S_IFREG | 0o644,
                            "symlink": stat.S_IFLNK | 0o777}[kind]
                    info.external_attr = mode << 16
                    info.compress_type = zipfile.ZIP_DEFLATED
                    if callable(data):  # a large member, written in pieces
                        with z.open(info, "w", force_zip64=True) as out:
                            data(out)
                    else:
                        z.writestr(info, data or b"")

    def members(self, package):
        """What its bill names: the files as the members give them, the last
        of a name twice, a link's target as its content."""
        if package in self.bill_files:
            return self.bill_files[package]
        listed = {}
        for kind, name, data in self.tar if package == TAR else self.zip:
            if kind != "dir" and not callable(data):
                listed[name] = data if isinstance(data, bytes) else data.encode()
        return listed

    def write(self, folder):
        os.makedirs(folder)
        for package, writer, arch in ((TAR, self.write_tar, "linux-x86_64"),
                                      (ZIP, self.write_zip, "x86")):
            path = os.path.join(folder, package)
            writer(path)
            data = open(path, "rb").read()
            props = dict(self.props, package=package, architecture=arch)
            bill = {"bomFormat": "CycloneDX", "specVersion": "1.5", "version": 1,
                    "metadata": {"component": {
                        "type": "application", "bom-ref": "package", "name": "Tramvolo",
                        "hashes": [{"alg": "SHA-256", "content": sha(data)}],
                        "properties": [{"name": f"zentrak:{k}", "value": v}
                                       for k, v in sorted(props.items())]}},
                    "components": [{"type": "file", "name": name,
                                    "hashes": [{"alg": "SHA-256", "content": digest}]}
                                   for name, digest in sorted(self.member_digests(package))]}
            if package in self.change_bill:
                bill = self.change_bill[package](bill)
            with open(path + ".cdx.json", "w") as f:
                json.dump(bill, f, indent=2)
        self.sums(folder)

    def member_digests(self, package):
        for name, data in self.members(package).items():
            yield name, data if isinstance(data, str) else sha(data)

    @staticmethod
    def sums(folder):
        lines = []
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            if name != "SHA256SUMS" and os.path.isfile(path) and not os.path.islink(path):
                lines.append(f"{sha(open(path, 'rb').read())}  {name}\n")
        with open(os.path.join(folder, "SHA256SUMS"), "w") as f:
            f.writelines(lines)


def zeros(size):
    """Writes SIZE zero bytes to a stream, and gives their SHA-256."""
    digest = hashlib.sha256()
    chunk = bytes(1 << 20)
    for _ in range(size >> 20):
        digest.update(chunk)
    return digest.hexdigest(), lambda out: [out.write(chunk) for _ in range(size >> 20)]


def run_check(folder, args, tmp):
    env = dict(os.environ, TMPDIR=os.path.join(tmp, "checker-tmp"))
    os.makedirs(env["TMPDIR"], exist_ok=True)
    try:
        r = subprocess.run([CHECK, folder] + args, capture_output=True, text=True, env=env,
                           timeout=120, stdin=subprocess.DEVNULL)
        return r.returncode, r.stdout + r.stderr
    except subprocess.TimeoutExpired as e:
        return None, f"(no end after 120 s){(e.stdout or b'').decode(errors='replace')}"


def main():
    for tool in ("osslsigncode", "git"):
        if not shutil.which(tool):
            print(f"skipped: no {tool} (scripts/deps package installs it)")
            return 77
    tmp = tempfile.mkdtemp(prefix="zen-hostile.")
    failures = 0
    try:
        outside = os.path.join(tmp, "outside")
        os.makedirs(outside)
        base = os.path.join(tmp, "base")
        Release().write(base)
        status, out = run_check(base, [], tmp)
        if status != 0 or "all passed" not in out:
            print(f"FAILED: the release the fixtures start from does not pass:\n{out}")
            return 1

        def link_in_tar(r):
            r.tar.append((tarfile.SYMTYPE, f"{TOP}/passwd", "/etc/passwd"))

        def hard_link_in_tar(r):
            r.tar.append((tarfile.LNKTYPE, f"{TOP}/second", f"{TOP}/zenjrun"))

        def twice_in_tar(r):
            r.tar.append(("file", f"{TOP}/zenjrun", b"another launcher\n"))

        def twice_in_zip(r):
            r.zip.append(("file", "Tramvolo/tramvolo.jar", b"PK another\n"))

        def two_cases_in_zip(r):
            r.zip.append(("file", "Tramvolo/TRAMVOLO.JAR", b"PK another\n"))

        def link_in_zip(r):
            r.zip.append(("symlink", "Tramvolo/passwd", b"/etc/passwd"))

        def outside_in_zip(r):
            r.zip.append(("file", "Tramvolo/../Zentrak.exe", b"MZ\n"))

        def empty_folder_in_zip(r):
            r.zip.append(("dir", "Tramvolo/unlisted/", None))

        def past_bound_in_zip(r):
            digest, write = zeros(BOUND + (16 << 20))
            r.zip.append(("file", "Tramvolo/big.bin", write))
            r.bill_files[ZIP] = dict(r.members(ZIP), **{"Tramvolo/big.bin": digest})

        def bill_of(change):
            def apply(r):
                r.change_bill[ZIP] = change
            return apply

        def no_hashes(bill):
            del bill["metadata"]["component"]["hashes"]
            return bill

        def file_without_name(bill):
            del bill["components"][0]["name"]
            return bill

        def metadata_a_text(bill):
            bill["metadata"] = "Tramvolo"
            return bill

        def no_commit(r):
            del r.props["source-commit"]

        def jar_named(name):
            def apply(r):
                r.props["jar"] = name
            return apply

        def other_commit(r):
            r.props["source-commit"] = "0" * 40

        escaped = os.path.join(tmp, "checker-tmp", "escaped.jar")
        absolute = os.path.join(outside, "absolute.jar")
        # (what, how the release is changed, the check's options, its line,
        # a file that must not be there after it)
        cases = [
            ("a symbolic link in the tarball", link_in_tar, [],
             f"{TAR}: {TOP}/passwd is a symbolic link to /etc/passwd, not a regular file or folder"),
            ("a hard link in the tarball", hard_link_in_tar, [],
             f"{TAR}: {TOP}/second is a hard link to {TOP}/zenjrun, not a regular file or folder"),
            ("a name twice in the tarball", twice_in_tar, [], f"{TAR}: {TOP}/zenjrun is in it twice"),
            ("a name twice in the zip", twice_in_zip, [], f"{ZIP}: Tramvolo/tramvolo.jar is in it twice"),
            ("one name in two cases in the zip", two_cases_in_zip, [],
             f"{ZIP}: Tramvolo/TRAMVOLO.JAR is in it twice"),
            ("a link in the zip", link_in_zip, [],
             f"{ZIP}: Tramvolo/passwd is a link, not a regular file or folder"),
            ("a member outside the zip's folder", outside_in_zip, [],
             f"{ZIP}: 'Tramvolo/../Zentrak.exe' is no plain path in it"),
            ("a folder in the zip that its bill does not lead to", empty_folder_in_zip, [],
             f"{ZIP}: the folder Tramvolo/unlisted holds none of its files"),
            ("a zip that unpacks past the bound", past_bound_in_zip, [],
             f"{ZIP}: unpacks to more than {BOUND} bytes; not read further"),
            ("a bill without the package's hashes", bill_of(no_hashes), [],
             f"{ZIP}.cdx.json: no metadata.component.hashes (a list of alg and content)"),
            ("a bill with a file of no name", bill_of(file_without_name), [],
             f"{ZIP}.cdx.json: no components[0].name"),
            ("a bill whose metadata is a text", bill_of(metadata_a_text), [],
             f"{ZIP}.cdx.json: no metadata.component"),
            ("a bill without the source commit, rebuilt", no_commit, ["--rebuild"],
             "rebuild: the bills of materials name no source commit ('')"),
            ("a jar name that leads out of the rebuild's folder", jar_named("../../escaped.jar"),
             ["--rebuild"], "rebuild: the bills of materials name the jar '../../escaped.jar', "
             "which is no plain file name of its own; nothing is built or written"),
            ("an absolute jar name", jar_named(absolute), ["--rebuild"],
             f"rebuild: the bills of materials name the jar '{absolute}', which is no plain "
             "file name of its own; nothing is built or written"),
            ("a release of another commit, rebuilt", other_commit, ["--rebuild"],
             f"rebuild: the release was made from commit {'0' * 40}, this checkout is at "
             f"{commit()}; nothing is built"),
        ]
        # What is put into a release folder as it is: (what, how, its line).
        def fifo(folder):
            os.mkfifo(os.path.join(folder, "Tramvolo-1.0.0-x64.zip"))

        def folder_named(folder):
            os.mkdir(os.path.join(folder, "Tramvolo-1.0.0-x64.msi"))

        def link_named(folder):
            # A link to a package that would pass, with its bill, and listed.
            shutil.copy(os.path.join(folder, ZIP), os.path.join(outside, "elsewhere.zip"))
            os.symlink(os.path.join(outside, "elsewhere.zip"),
                       os.path.join(folder, "Tramvolo-1.0.0-x64.zip"))
            shutil.copy(os.path.join(folder, ZIP + ".cdx.json"),
                        os.path.join(folder, "Tramvolo-1.0.0-x64.zip.cdx.json"))
            with open(os.path.join(folder, "SHA256SUMS"), "a") as f:
                f.write(f"{sha(open(os.path.join(folder, ZIP), 'rb').read())}  "
                        "Tramvolo-1.0.0-x64.zip\n")

        def sums_fifo(folder):
            os.remove(os.path.join(folder, "SHA256SUMS"))
            os.mkfifo(os.path.join(folder, "SHA256SUMS"))

        def past_bound_file(folder):
            with open(os.path.join(folder, "Tramvolo-1.0.0-x64.zip"), "wb") as f:
                f.truncate(BOUND + 1)  # sparse: no disk space

        placed = [
            ("a FIFO named like a package", fifo,
             "Tramvolo-1.0.0-x64.zip: a FIFO, not a regular file; not read"),
            ("a FIFO as SHA256SUMS", sums_fifo, "SHA256SUMS: a FIFO, not a regular file; not read"),
            ("a folder named like a package", folder_named,
             "Tramvolo-1.0.0-x64.msi: a folder, not a regular file; not read"),
            ("a link named like a package", link_named,
             "Tramvolo-1.0.0-x64.zip: a link, not a regular file; not read"),
            ("a file named like a package, past the bound", past_bound_file,
             f"Tramvolo-1.0.0-x64.zip: {BOUND + 1} bytes, more than the {BOUND} a file of a "
             "release may have; not read"),
        ]
        for n, (what, change, args, line) in enumerate(cases):
            release = Release()
            change(release)
            folder = os.path.join(tmp, f"case{n}")
            release.write(folder)
            failures += judge(what, folder, args, line, tmp, [escaped, absolute])
        for n, (what, place, line) in enumerate(placed):
            folder = os.path.join(tmp, f"placed{n}")
            Release().write(folder)
            place(folder)
            failures += judge(what, folder, [], line, tmp, [])
    finally:
        shutil.rmtree(tmp)
    if failures:
        print(f"{failures} failed")
        return 1
    print("all passed")
    return 0


def judge(what, folder, args, line, tmp, not_there):
    """The check refuses the release, in time, with LINE, no traceback,
    and leaves none of NOT_THERE."""
    status, out = run_check(folder, args, tmp)
    problems = []
    if status != 1:
        problems.append(f"it ended with {status}, not 1")
    if f"FAILED  {line}\n" not in out:
        problems.append(f"no line 'FAILED  {line}'")
    if "Traceback" in out:
        problems.append("a traceback")
    if "== rebuild:" in out:
        problems.append("it built")
    problems += [f"it wrote {path}" for path in not_there if os.path.lexists(path)]
    if not problems:
        return 0
    print(f"FAILED: {what}: {'; '.join(problems)}")
    print("    " + out.rstrip().replace("\n", "\n    "))
    return 1


if __name__ == "__main__":
    sys.exit(main())
