#!/usr/bin/env python3
"""Checks the Windows program's generated resources as data: the manifest
asks for an administrator, per-monitor DPI awareness v2 and common controls
6; the resource script carries the version; each icon holds 32-bit PNG
images of the sizes the shell asks for, and the tray's states look apart.

usage: resources_test.py RESOURCE_FOLDER
"""
import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ET

FOLDER = sys.argv.pop(1) if len(sys.argv) > 1 else "."

ASM1 = "urn:schemas-microsoft-com:asm.v1"
ASM3 = "urn:schemas-microsoft-com:asm.v3"
COMPAT = "urn:schemas-microsoft-com:compatibility.v1"
WS2005 = "http://schemas.microsoft.com/SMI/2005/WindowsSettings"
WS2016 = "http://schemas.microsoft.com/SMI/2016/WindowsSettings"
WIN10 = "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"

TRAY_SIZES = [16, 20, 24, 32, 48]


def read_ico(path):
    with open(path, "rb") as f:
        data = f.read()
    reserved, kind, count = struct.unpack_from("<HHH", data, 0)
    images = []
    for i in range(count):
        w, h, colours, _, planes, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        blob = data[offset:offset + size]
        images.append({"w": w or 256, "h": h or 256, "planes": planes, "bits": bits, "blob": blob,
                       "size": size, "offset": offset, "colours": colours})
    return reserved, kind, images, len(data)


class Manifest(unittest.TestCase):
    def setUp(self):
        self.root = ET.parse(os.path.join(FOLDER, "qorvsvpn.manifest")).getroot()

    def test_asks_for_an_administrator_without_ui_access(self):
        levels = self.root.findall(f".//{{{ASM3}}}requestedExecutionLevel")
        self.assertEqual(len(levels), 1)
        self.assertEqual(levels[0].get("level"), "requireAdministrator")
        self.assertEqual(levels[0].get("uiAccess"), "false")
        # It sits where Windows reads it: trustInfo/security/requestedPrivileges.
        path = [f"{{{ASM3}}}trustInfo", f"{{{ASM3}}}security", f"{{{ASM3}}}requestedPrivileges",
                f"{{{ASM3}}}requestedExecutionLevel"]
        self.assertIsNotNone(self.root.find("/".join(path)))

    def test_is_per_monitor_dpi_aware_v2_with_a_fallback(self):
        settings = self.root.find(f"{{{ASM3}}}application/{{{ASM3}}}windowsSettings")
        self.assertIsNotNone(settings)
        awareness = settings.find(f"{{{WS2016}}}dpiAwareness")
        self.assertIsNotNone(awareness)
        values = [v.strip() for v in awareness.text.split(",")]
        self.assertEqual(values[0], "PerMonitorV2", "the first value a system knows is the one it takes")
        # Older systems read only dpiAware.
        self.assertEqual(settings.find(f"{{{WS2005}}}dpiAware").text.strip().lower(), "true/pm")

    def test_uses_common_controls_6(self):
        deps = self.root.findall(f"{{{ASM1}}}dependency/{{{ASM1}}}dependentAssembly/{{{ASM1}}}assemblyIdentity")
        cc = [d for d in deps if d.get("name") == "Microsoft.Windows.Common-Controls"]
        self.assertEqual(len(cc), 1)
        self.assertEqual(cc[0].get("version"), "6.0.0.0")
        self.assertEqual(cc[0].get("publicKeyToken"), "6595b64144ccf1df")
        self.assertEqual(cc[0].get("type"), "win32")

    def test_names_windows_10_and_a_four_part_version(self):
        ids = [e.get("Id") for e in self.root.findall(f".//{{{COMPAT}}}supportedOS")]
        self.assertIn(WIN10, ids)
        ident = self.root.find(f"{{{ASM1}}}assemblyIdentity")
        parts = ident.get("version").split(".")
        self.assertEqual(len(parts), 4)
        self.assertTrue(all(p.isdigit() and int(p) < 65536 for p in parts), parts)


class ResourceScript(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(FOLDER, "qorvsvpn.rc"), encoding="utf-8") as f:
            self.rc = f.read()

    def test_embeds_the_manifest_icons_and_version(self):
        self.assertIn("CREATEPROCESS_MANIFEST_RESOURCE_ID RT_MANIFEST", self.rc)
        for name in ["qorvsvpn", "qorv-tray-disconnected", "qorv-tray-connecting", "qorv-tray-connected"]:
            self.assertIn(f"/{name}.ico\"", self.rc)
        self.assertIn("VS_VERSION_INFO VERSIONINFO", self.rc)
        self.assertIn('VALUE "OriginalFilename", "qorvsvpn.exe"', self.rc)
        self.assertNotIn("@", self.rc, "every placeholder was filled")


class Icons(unittest.TestCase):
    def check_icon(self, name, sizes):
        reserved, kind, images, total = read_ico(os.path.join(FOLDER, name + ".ico"))
        self.assertEqual((reserved, kind), (0, 1), "an icon file, not a cursor")
        self.assertEqual(sorted(i["w"] for i in images), sizes)
        for img in images:
            with self.subTest(icon=name, size=img["w"]):
                self.assertEqual(img["w"], img["h"])
                self.assertEqual((img["planes"], img["bits"], img["colours"]), (1, 32, 0))
                self.assertLessEqual(img["offset"] + img["size"], total)
                blob = img["blob"]
                self.assertEqual(blob[:8], b"\x89PNG\r\n\x1a\n")
                w, h, depth, colour = struct.unpack(">IIBB", blob[16:26])
                self.assertEqual((w, h), (img["w"], img["h"]), "the directory agrees with the picture")
                self.assertEqual((depth, colour), (8, 6), "8-bit RGBA")
        return images

    def test_tray_icons_have_the_shell_sizes_and_differ_by_state(self):
        pictures = {}
        for state in ["disconnected", "connecting", "connected"]:
            images = self.check_icon(f"qorv-tray-{state}", TRAY_SIZES)
            pictures[state] = {i["w"]: i["blob"] for i in images}
        for size in TRAY_SIZES:
            blobs = {pictures[s][size] for s in pictures}
            self.assertEqual(len(blobs), 3, f"at {size} px every state has its own picture")

    def test_program_icon_reaches_256(self):
        self.check_icon("qorvsvpn", [16, 20, 24, 32, 48, 64, 256])


if __name__ == "__main__":
    unittest.main(verbosity=1)
