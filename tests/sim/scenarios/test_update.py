"""The update flow after the boot join, against the fake cloud: registration,
property file, sync, query, download, verification, version record, flashing,
prompts and reboot, and the ways it must stop short."""
import hashlib
import io
import json
import os
import sys
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import devsim  # noqa: E402
from devsim import (PROMPT_UPDATE_DONE, PROMPT_UPDATE_OFFERED, Network, Service,  # noqa: E402
                    settings_file)

SECRET = "sim-signing-secret"
BASE = "/dh/v2/rest"
GUID = "guid-0123456789abcdef0123456789abcdef"  # longer than 32 characters
DOWNLOAD_DIR = "/tmp/ota_update_vivazedivevir"
RECORD = "/home/agent/cloud-record.jsonl"  # in the working directory: kept across boots

KERNEL = bytes((i * 31 + 7) % 256 for i in range(150000))
ROOTFS = bytes((i * 17 + 3) % 256 for i in range(300000))


def make_zip(entries):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(zipfile.ZipInfo(name), data)
    return out.getvalue()


BOTH_IMAGES = make_zip({"uImage": KERNEL, "rootfs.squashfs": ROOTFS, "notes.txt": b"x"})


def offer(package, url_path="/ota/pkg/fw.zip", version="2.0.0", size=None, md5=None):
    return {"packUrl": "http://cloud.test" + url_path,
            "packMD5": md5 or hashlib.md5(package).hexdigest(),
            "packSize": len(package) if size is None else size,
            "newVersion": version, "romType": "DEV", "curVersion": "1.0.0", "packType": 1}


def boot_with_cloud(test, query_data, package=None, url_path="/ota/pkg/fw.zip",
                    serve=None, property_file=None, extra_files=None):
    """Boots a device whose stored network answers and whose cloud offers
    query_data (None: no "data", so no update) and serves package at url_path."""
    script = {"guid": GUID,
              "query": {"mode": "success", **({"data": query_data} if query_data else {})},
              "packages": {url_path: dict({"file": "/home/cloud/package"}, **(serve or {}))}}
    files = {
        "/etc/hosts": "127.0.0.1 localhost cloud.test\n",
        "/etc/device-agent/cloud.conf":
            "api_base_url=http://cloud.test%s\nsigning_secret=%s\n" % (BASE, SECRET),
        "/home/cloud/script.json": json.dumps(script),
        "/home/cloud/package": package or b"",
    }
    files.update(extra_files or {})
    if property_file is not None:
        files["/home/agent/mydevice.property"] = property_file
    cloud = Service([sys.executable, os.path.join(devsim.SIM_DIR, "fake_cloud.py"),
                     "--listen", "127.0.0.1:80", "--secret", SECRET, "--host", "cloud.test",
                     "--script", "/home/cloud/script.json", "--record", RECORD],
                    ready_port=80)
    return test.boot(config=settings_file(ssid="home", password="secret123", version="1.0.0"),
                     air=[Network("home", "secret123")], files=files, services=[cloud])


def cloud_record(sim):
    with open(sim.work_path("cloud-record.jsonl"), encoding="utf-8") as f:
        # The harness's readiness probe connects without a request: "unknown".
        return [r for r in map(json.loads, f) if r["call"] != "unknown"]


def erased(sim):
    return [c.text[0] for c in sim.calls_this_boot("flash_eraseall")]


def versions_recorded(sim):
    return [c.args for c in sim.calls_this_boot("save.sh") if c.args[:1] == [b"9"]]


class UpdateFlow(devsim.SimTestCase):
    def test_first_boot_installs_then_second_boot_reuses_the_guid(self):
        sim = boot_with_cloud(self, offer(BOTH_IMAGES), BOTH_IMAGES)
        sim.wait_down(timeout=90)

        record = cloud_record(sim)
        self.assertEqual([r["call"] for r in record], ["register", "sync", "query", "package"])
        self.assertTrue(all(r["ok"] for r in record), record)
        self.assertEqual([r.get("guid") for r in record[1:3]], [GUID, GUID])
        with open(sim.work_path("mydevice.property"), "rb") as f:
            self.assertEqual(f.read(), b'{"deviceGuid":"%s"}' % GUID.encode())

        self.assertEqual(sim.prompts(), [PROMPT_UPDATE_OFFERED, PROMPT_UPDATE_DONE])
        self.assertEqual(versions_recorded(sim), [[b"9", b"2.0.0"]])
        self.assertEqual(erased(sim), ["/dev/mtd1", "/dev/mtd2"])
        self.assertEqual(sim.flash("mtd1"), KERNEL)
        self.assertEqual(sim.flash("mtd2"), ROOTFS)
        self.assertEqual(sim.reboots(), 1)
        self.assertIn("Archive:", sim.log())
        # Every step in its order: the version is recorded before anything is flashed.
        progs = [c.prog for c in sim.calls_this_boot()
                 if c.prog in ("tinyplay", "save.sh", "flash_eraseall", "reboot")]
        self.assertEqual(progs[-6:], ["tinyplay", "save.sh", "flash_eraseall", "flash_eraseall",
                                      "tinyplay", "reboot"])
        self.assertIn("curren version: 1.0.0", sim.log())

        # The next boot runs with the recorded version and the stored guid.
        sim.boot_again()
        sim.wait_down(timeout=90)
        record = cloud_record(sim)[4:]
        self.assertEqual([r["call"] for r in record], ["sync", "query", "package"])
        self.assertEqual(record[0]["guid"], GUID)
        self.assertIn("curren version: 2.0.0", sim.log())

    def test_no_update_offered(self):
        sim = boot_with_cloud(self, None)
        sim.wait_for_log(r"get image fail!", 60)
        self.assertIn("The version is newest!", sim.log())
        self.assertEqual(sim.prompts(), [])
        self.assertEqual(sim.reboots(), 0)
        self.assertEqual(versions_recorded(sim), [])
        self.assertFalse(sim.exists(DOWNLOAD_DIR))
        self.assertTrue(sim.agent_alive(), sim.agent_exit())

    def test_leftover_directory_and_existing_guid(self):
        sim = boot_with_cloud(self, None, property_file='{"a":1,"DEVICEGUID":"kept"}',
                              extra_files={DOWNLOAD_DIR + "/old.zip": b"stale",
                                           DOWNLOAD_DIR + "/uImage": b"stale"})
        sim.wait_for_log(r"get image fail!", 60)
        self.assertFalse(sim.exists(DOWNLOAD_DIR))
        self.assertEqual([r["call"] for r in cloud_record(sim)], ["sync", "query"])
        self.assertEqual(cloud_record(sim)[0]["guid"], "kept")
        with open(sim.work_path("mydevice.property"), "rb") as f:
            self.assertEqual(f.read(), b'{"a":1,"DEVICEGUID":"kept"}')

    def test_unverified_package_installs_nothing(self):
        cases = {
            "wrong digest": (offer(BOTH_IMAGES, md5="0" * 32), {}),
            "one byte short": (offer(BOTH_IMAGES), {"truncate": len(BOTH_IMAGES) - 1}),
            "one byte more than offered": (offer(BOTH_IMAGES, size=len(BOTH_IMAGES) - 1), {}),
        }
        for name, case in cases.items():
            with self.subTest(name):
                data, serve = case
                sim = boot_with_cloud(self, data, BOTH_IMAGES, serve=serve)
                sim.wait_for_log(r"get image fail!", 90)
                self.assertEqual(sim.prompts(), [PROMPT_UPDATE_OFFERED])
                self.assertEqual(versions_recorded(sim), [])
                self.assertEqual(erased(sim), [])
                self.assertEqual(sim.reboots(), 0)
                self.assertTrue(sim.agent_alive(), sim.agent_exit())
                sim.cleanup()

    def test_stalled_download_ends_and_fails_verification(self):
        sim = boot_with_cloud(self, offer(BOTH_IMAGES), BOTH_IMAGES,
                              serve={"stall_after": 1000})
        sim.wait_for_log(r"get image fail!", 120)
        self.assertIn("failed!", sim.log())  # the read that hit the idle limit
        self.assertEqual(versions_recorded(sim), [])
        self.assertEqual(erased(sim), [])
        self.assertTrue(sim.agent_alive(), sim.agent_exit())

    def test_archive_with_only_the_root_file_system(self):
        package = make_zip({"rootfs.squashfs": ROOTFS})
        sim = boot_with_cloud(self, offer(package, md5=hashlib.md5(package).hexdigest().upper()),
                              package)
        before = sim.flash("mtd1")
        sim.wait_down(timeout=90)
        self.assertEqual(erased(sim), ["/dev/mtd2"])
        self.assertEqual(sim.flash("mtd1"), before)
        self.assertEqual(sim.flash("mtd2"), ROOTFS)
        self.assertEqual(sim.prompts(), [PROMPT_UPDATE_OFFERED, PROMPT_UPDATE_DONE])
        self.assertEqual(sim.reboots(), 1)

    def test_hostile_version_and_package_name(self):
        version = "1';touch /tmp/v"  # 15 characters: the field's limit
        url_path = "/ota/x;touch${IFS}p;'\".zip"
        sim = boot_with_cloud(self, offer(BOTH_IMAGES, url_path=url_path, version=version),
                              BOTH_IMAGES, url_path=url_path)
        sim.wait_down(timeout=90)
        self.assertEqual(versions_recorded(sim), [[b"9", version.encode()]])
        self.assertEqual(sim.flash("mtd1"), KERNEL)
        self.assertEqual(sim.flash("mtd2"), ROOTFS)
        self.assertFalse(os.path.exists(sim.work_path("p")))
        self.assertIn("otax;touch${IFS}p;'\".zip", sim.log())
        self.assertEqual(sim.reboots(), 1)

    def test_archive_entry_outside_the_directory_is_not_unpacked(self):
        for name, entries in {
            "parent": {"uImage": KERNEL, "../escaped": b"evil"},
            "absolute": {"/tmp/escaped": b"evil", "rootfs.squashfs": ROOTFS},
        }.items():
            with self.subTest(name):
                package = make_zip(entries)
                sim = boot_with_cloud(self, offer(package), package)
                sim.wait_for_log(r"unzip refused", 90)
                sim.wait_down(timeout=30)
                self.assertNotIn("Archive:", sim.log())  # unzip never ran
                self.assertEqual(erased(sim), [])
                self.assertEqual(sim.prompts(), [PROMPT_UPDATE_OFFERED, PROMPT_UPDATE_DONE])
                self.assertEqual(sim.reboots(), 1)
                self.assertEqual(versions_recorded(sim), [[b"9", b"2.0.0"]])
                sim.cleanup()


if __name__ == "__main__":
    devsim.main()
