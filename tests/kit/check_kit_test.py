#!/usr/bin/env python3
"""scripts/check-kit refuses a kit with a PE of another machine, a universal Mach-O with one
slice, a manifest naming an add-on the kit lacks, a program missing that its README does not
name, or a tool without the execute bit the README promises. Each kit is laid out here with stand-in programs (headers alone); unspoilt, it passes. The
layout holds every file the kit's README promises a panel developer. scripts/package makes a kit
of what was built and names the rest, and with --complete refuses, writing nothing, when anything
is missing."""
import importlib.machinery, json, os, shutil, struct, subprocess, sys, tempfile, unittest, zipfile

sys.dont_write_bytecode = True  # loading check-kit leaves no __pycache__ in the checkout
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
CHECK = os.path.join(ROOT, "scripts", "check-kit")
LAYOUT = importlib.machinery.SourceFileLoader("check_kit", CHECK).load_module().LAYOUT
CPU = {"arm64": 0x0100000C, "x86_64": 0x01000007}
# What clients/kit/README.md says each folder holds: written here from it, never from LAYOUT.
CLIENT = ["sandrel-adobe-auth-client/" + name for name in ("index.js", "index.d.ts")]
PROMISED = {
    "cep": ["CSXS/manifest.xml", "index.html", "index.js", "sandrel-adobe-auth-client/sandrel-adobe-auth",
            "sandrel-adobe-auth-client/sandrel-adobe-auth.exe"] + CLIENT,
    "uxp": ["manifest.json", "index.html", "index.js", "sandrel-adobe-auth-client/uxp.js",
            "sandrel-adobe-auth-client/uxp.d.ts"] + CLIENT,
    "uxp/win/x64": ["sandrel-adobe-auth.uxpaddon", "sandrel-adobe-auth.exe"],
    "uxp/mac/arm64": ["sandrel-adobe-auth.uxpaddon", "sandrel-adobe-auth"],
    "uxp/mac/x64": ["sandrel-adobe-auth.uxpaddon", "sandrel-adobe-auth"],
}


def pe(machine):  # the DOS stub's pointer, the PE signature and file header, a PE32+ header
    return (b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" +
            struct.pack("<HHIIIHH", machine, 0, 0, 0, 0, 240, 0) + struct.pack("<H", 0x20B) + bytes(238))


def universal(archs):
    return b"\xca\xfe\xba\xbe" + struct.pack(">I", len(archs)) + b"".join(
        struct.pack(">5I", CPU[arch], 0, 0, 0, 0) for arch in archs)


def program(source, archs):
    if source.startswith("{windows}"):
        return pe(0x8664)
    return universal(archs) if len(archs) > 1 else b"\xcf\xfa\xed\xfe" + struct.pack("<I", CPU[archs[0]])


def write(path, data):
    with open(path, "wb") as file:
        file.write(data)


def check(spoil=None):
    with tempfile.TemporaryDirectory() as kit:
        for place, source, mode, archs in LAYOUT + [("README.md", "clients/kit/README.md", 0o644, None)]:
            path = os.path.join(kit, place)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if archs is None:
                shutil.copy(os.path.join(ROOT, source), path)
            else:
                write(path, program(source, archs))
            os.chmod(path, mode)
        if spoil and spoil[1] is None:
            os.remove(os.path.join(kit, spoil[0]))
        elif spoil and isinstance(spoil[1], int):
            os.chmod(os.path.join(kit, spoil[0]), spoil[1])
        elif spoil:
            write(os.path.join(kit, spoil[0]), spoil[1])
        return subprocess.run([sys.executable, CHECK, kit], capture_output=True, text=True)


class CheckKit(unittest.TestCase):
    def test_each_bad_kit_is_refused(self):
        self.assertEqual(check().stdout, "")
        for spoil, said in [
            (("uxp/win/x64/sandrel-adobe-auth.exe", pe(0xAA64)), "PE machine 0xaa64, not x86_64"),
            (("cep/sandrel-adobe-auth-client/sandrel-adobe-auth", universal(["arm64"])), "arm64, not arm64 x86_64"),
            (("uxp/manifest.json", json.dumps({"addon": {"name": "other.uxpaddon"}}).encode()),
             "names the add-on 'other.uxpaddon'"),
            (("uxp/win/x64/sandrel-adobe-auth.uxpaddon", None), "uxp/win/x64/sandrel-adobe-auth.uxpaddon: missing"),
            (("uxp/mac/x64/sandrel-adobe-auth", 0o644), "uxp/mac/x64/sandrel-adobe-auth: not executable"),
        ]:
            run = check(spoil)
            self.assertEqual(run.returncode, 1, said)
            self.assertIn(said, run.stdout)

    def test_the_layout_holds_what_the_readme_promises(self):
        laid = {place for place, _, _, _ in LAYOUT}
        promised = {folder + "/" + name for folder, names in PROMISED.items() for name in names}
        self.assertEqual(sorted(promised - laid), [])

    def test_package_makes_what_it_can_and_names_the_rest(self):
        exe, addon = "sandrel-adobe-auth.exe", "sandrel-adobe-auth.uxpaddon"
        mac_addon = "uxp/mac/arm64/" + addon
        for built, flags, kept, said in [  # kept: the kit's files, None when refused; said: named
            ({exe: 0x8664}, [], ["uxp/win/x64/" + exe], [mac_addon, "uxp/win/x64/" + addon]),
            ({exe: 0x8664, addon: 0x8664}, ["--complete"], None, [mac_addon]),
            ({exe: 0xAA64}, [], None, ["check-kit: uxp/win/x64/%s: PE machine 0xaa64" % exe]),
        ]:
            with tempfile.TemporaryDirectory() as scratch:
                dist = os.path.join(scratch, "dist")
                for name, machine in built.items():
                    write(os.path.join(scratch, name), pe(machine))
                run = subprocess.run([os.path.join(ROOT, "scripts", "package")] + flags, capture_output=True, text=True,
                                     env=dict(os.environ, SANDREL_KIT_WINDOWS=scratch, SANDREL_KIT_DIST=dist,
                                              SANDREL_KIT_MACOS=os.path.join(scratch, "none")))
                output = run.stdout + run.stderr
                self.assertEqual([text for text in said if text not in output], [], output)
                if kept is None:  # nothing left behind
                    self.assertEqual((run.returncode, os.listdir(dist) if os.path.exists(dist) else []), (1, []))
                    continue
                self.assertEqual(run.returncode, 0, output)
                with zipfile.ZipFile(os.path.join(dist, "sandrel-adobe-auth-kit.zip")) as kit:
                    self.assertEqual(sorted(set(kept) - set(kit.namelist())), [])
                    readme = kit.read("README.md").decode()
                self.assertEqual([place for place in said if "- `%s`" % place not in readme], [])

if __name__ == "__main__":
    unittest.main()
