#!/usr/bin/env python3
"""Cuts the power at every step of a card update and looks at what survives.

Runs the update of an image (default images/update) once to the reboot and takes
from its trace every platform call with an effect from the Yes answer to the
reboot request. Then, for each of those calls in turn, it runs the update again
with `power cut at CALL N` (the power goes as that call begins), and looks at the
device the cut left: the application, its database, the registry hive, the
database backup in \\Windows, the card's update file. It powers on to see which
program the next boot starts (declining the update when it is offered again) and
takes the update again from the cut state, to see it complete and what was lost.

At every cut point it checks:
  - the next boot starts the application or the test station;
  - the card's update file is never damaged (kind 2 deletes it as its last step);
  - the update can be taken again and installs the new version.

    tools/power_cut_sweep.py --devemu build/release/emulator/devemu --kind 1 --kind 2 \\
        --registry --table docs/power-cuts.md

With --registry it also runs the factory test of images/default under each
registry flush policy ([registry] flush of device.toml), cuts the power at
moments after the station's registry writes (the touch calibration, the
backlight level) and reads the hive the next boot loads. It checks that a value
is kept exactly when the policy has flushed it and that a clean power-off keeps
everything.

Exit code 0 when every invariant held at every cut point, 1 otherwise, 2 on a
run that could not be made.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

QUESTION = "Do you want update application ?"
NOTICE = "Please POP the SD/MMC Card and press OK!"
CARD_FILES = {1: "VIZAV.wzp", 2: "KVONEUPD.wzp"}
# Records that are not platform calls of a program.
NOT_CALLS = {"Step", "ProcessExit", "Reboot", "Problem", "PowerCut", "PowerOn", "Notification"}


class SweepError(Exception):
    pass


def sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def files_under(folder):
    """Relative paths of the files below a host folder, devemu's own files left out."""
    out = []
    if not os.path.isdir(folder):
        return out
    for root, dirs, files in os.walk(folder):
        dirs.sort()
        for name in sorted(files):
            if name == ".keep" or name.startswith(".devemu"):
                continue
            out.append(os.path.relpath(os.path.join(root, name), folder).replace(os.sep, "\\"))
    return out


class Sweep:
    def __init__(self, devemu, image, kind, work):
        self.devemu = devemu
        self.kind = kind
        self.work = work
        self.card = CARD_FILES[kind]
        # The image with the card carrying this kind's file.
        self.image = os.path.join(work, "image-kind%d" % kind)
        shutil.copytree(image, self.image, ignore=shutil.ignore_patterns("src"))
        cards = [n for n in os.listdir(os.path.join(self.image, "card")) if n.endswith(".wzp")]
        if len(cards) != 1:
            raise SweepError("%s: expected one update file on the card, found %s" % (image, cards))
        os.rename(os.path.join(self.image, "card", cards[0]), os.path.join(self.image, "card", self.card))
        self.card_sha = sha(os.path.join(self.image, "card", self.card))
        self.runs = 0

    # ---------------------------------------------------------------- devemu

    def run(self, name, state, script, limit=15000):
        """One devemu run on `state` (made from the image when missing); its report and trace."""
        d = os.path.join(self.work, "run-%d-%s" % (self.kind, name))
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "run.script"), "w") as f:
            f.write(script)
        cmd = [self.devemu, "boot", "--headless", "--image", self.image, "--state", state,
               "--script", os.path.join(d, "run.script"), "--trace", os.path.join(d, "trace.jsonl"),
               "--report", os.path.join(d, "report.json"), "--max-device-time", str(limit)]
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        p = subprocess.run(cmd, capture_output=True, text=True, env=env)
        self.runs += 1
        if p.returncode == 2 or not os.path.exists(os.path.join(d, "report.json")):
            raise SweepError("%s: devemu failed (%d): %s" % (name, p.returncode, p.stderr.strip()))
        with open(os.path.join(d, "report.json")) as f:
            report = json.load(f)
        with open(os.path.join(d, "trace.jsonl")) as f:
            trace = [json.loads(line) for line in f if line.strip()]
        return report, trace, p

    def ask_script(self):
        return 'expect msgbox contains "%s"\n' % QUESTION

    def finish_script(self):
        """From the Yes answer to the application after the reboot."""
        s = "answer yes\n"
        if self.kind == 1:
            # As the notice asks, the card comes out before OK.
            s += 'expect msgbox contains "%s"\ncard eject\nanswer ok\n' % NOTICE
        return s + "wait 3000\n"

    # ---------------------------------------------------------------- the device as a cut left it

    def look(self, state):
        fs_ = os.path.join(state, "fs")
        app = files_under(os.path.join(fs_, "AppDisk"))
        version_file = os.path.join(fs_, "AppDisk", "KVAP01", "version.txt")
        version = open(version_file).read().strip() if os.path.exists(version_file) else None
        programs = [f for f in app if f.lower().startswith("kvap") and not f.lower().startswith("kvap01\\database")]
        card = os.path.join(state, "card", self.card)
        return {
            "app": [f for f in programs],
            "version": version,
            "database": sorted(f.split("\\", 1)[1] for f in app if f.lower().startswith("database\\")),
            "hive": os.path.exists(os.path.join(fs_, "RegDisk", "registry.hv")),
            "backup": sorted(files_under(os.path.join(fs_, "Windows", "DataBase"))),
            "card": "intact" if os.path.exists(card) and sha(card) == self.card_sha
                    else "deleted" if not os.path.exists(card) else "DAMAGED",
        }

    @staticmethod
    def running(report):
        """The program the boot ended up in: a message box, or the running program."""
        mb = report.get("messageBox")
        progs = [p["path"].split("\\")[-1] for p in report.get("processes", [])
                 if not p.get("exited") and p["path"].split("\\")[-1].lower() not in ("launcher.exe", "nk.exe")]
        return mb, progs

    # ---------------------------------------------------------------- the sweep

    def cut_points(self):
        state = os.path.join(self.work, "state-%d-reference" % self.kind)
        report, trace, p = self.run("reference", state, self.ask_script() + self.finish_script())
        if report.get("exitCode") != 0:
            raise SweepError("the update without a cut failed: %s" % report.get("message"))
        # From the answered question to the reboot request.
        start = next(i for i, r in enumerate(trace)
                     if r["call"] == "MessageBoxW" and QUESTION in r.get("text", "") and r.get("answer") == "yes")
        end = next(i for i, r in enumerate(trace) if i > start and r["call"] == "Reboot")
        points, seen = [], {}
        for r in trace[start + 1:end]:
            if r["call"] in NOT_CALLS or r.get("proc") == "operator":
                continue
            seen[r["call"]] = seen.get(r["call"], 0) + 1
            points.append((r["call"], seen[r["call"]], r))
        self.card_deleted_at = next((i for i, (c, _, r) in enumerate(points, 1)
                                     if c == "DeleteFileW" and r.get("path", "").lower().startswith("\\sdmmc\\")),
                                    None)
        # Kind 1 waits at its notice for the card to come out and OK.
        self.notice_at = next((i for i, (c, _, r) in enumerate(points, 1)
                               if c == "MessageBoxW" and NOTICE in r.get("text", "")), None)
        self.reference = self.look(state)
        return points

    def cut(self, index, call, n, record):
        tag = "%02d" % index
        cut_state = os.path.join(self.work, "state-%d-%s-cut" % (self.kind, tag))
        script = self.ask_script() + "power cut at %s %d\nanswer yes\n" % (call, n)
        if self.notice_at is not None and index > self.notice_at:
            script += 'expect msgbox contains "%s"\ncard eject\nanswer ok\n' % NOTICE
        report, trace, _ = self.run(tag + "-cut", cut_state, script)
        cuts = [r for r in trace if r["call"] == "PowerCut"]
        if report.get("powerCuts") != 1 or not cuts or cuts[0].get("at") != call:
            raise SweepError("cut %s at %s %d did not come (report: %s)" % (tag, call, n, report.get("message")))
        after = self.look(cut_state)

        # The next boot, left alone.
        boot_state = cut_state + "-boot"
        shutil.copytree(cut_state, boot_state)
        report, _, _ = self.run(tag + "-boot", boot_state, "wait 3000\n")
        mb, progs = self.running(report)
        offered = mb is not None and QUESTION in mb.get("text", "")
        declined = None
        if offered:
            no_state = cut_state + "-no"
            shutil.copytree(cut_state, no_state)
            r2, _, _ = self.run(tag + "-no", no_state, self.ask_script() + "answer no\nwait 3000\n")
            mb2, progs2 = self.running(r2)
            declined = (mb2, progs2)

        # The update taken again from the cut state.
        again_state = cut_state + "-again"
        shutil.copytree(cut_state, again_state)
        if offered:
            r3, _, _ = self.run(tag + "-again", again_state, self.ask_script() + self.finish_script())
        else:
            r3, _, _ = self.run(tag + "-again", again_state, "wait 3000\n")
        final = self.look(again_state)
        mb3, progs3 = self.running(r3)

        row = {"index": index, "call": call, "n": n, "args": args_of(record), "after": after,
               "offered": offered, "boot": (mb, progs), "declined": declined, "again": (mb3, progs3),
               "final": final, "problems": []}
        self.check(row)
        return row

    def check(self, row):
        bad = row["problems"]
        mb, progs = row["declined"] if row["offered"] else row["boot"]
        if not any(p.lower() in ("shell.exe", "selvix.exe") for p in progs):
            bad.append("the next boot starts neither the application nor the test station (%s)" %
                       (("box " + json.dumps(mb["text"])) if mb else ", ".join(progs) or "nothing"))
        card = row["after"]["card"]
        # Kind 2 deletes its card file as its last step before the reboot.
        deleted_by_update = self.kind == 2 and self.card_deleted_at is not None and row["index"] > self.card_deleted_at
        if card == "DAMAGED" or (card == "deleted" and not deleted_by_update):
            bad.append("the card's update file is %s" % card)
        if row["offered"] or self.kind == 2:
            mb3, progs3 = row["again"]
            if row["final"]["version"] != self.reference["version"] or "Shell.exe" not in progs3:
                bad.append("the update taken again did not install version %r (version %r, running %s)" %
                           (self.reference["version"], row["final"]["version"], ", ".join(progs3) or "nothing"))


def args_of(r):
    keys = [k for k in r if k not in ("t", "proc", "tid", "call", "ret", "existed", "answer", "owner", "flags",
                                       "share", "access", "disposition")]
    parts = []
    for k in keys:
        v = r[k]
        if isinstance(v, list):
            v = ", ".join(str(x) for x in v)
        v = str(v).replace("\n", "\\n")
        if len(v) > 40:
            v = v[:37] + "..."
        parts.append(v)
    return "; ".join(parts)


def describe_app(look):
    if not look["app"]:
        return "none"
    v = look["version"] or "no version.txt"
    has_exe = any(f.lower().endswith("\\shell.exe") for f in look["app"])
    return "%s%s (%d files)" % (v, "" if has_exe else ", no Shell.exe", len(look["app"]))


def describe_boot(row):
    mb, progs = row["boot"]
    if row["offered"]:
        _, p2 = row["declined"]
        return "update offered again; No: %s" % (", ".join(p2) or "nothing")
    if mb:
        return "box " + json.dumps(mb["text"])[:40]
    return ", ".join(progs) or "nothing"


def lost(row, reference):
    out = []
    final = row["final"]
    missing = [f for f in reference["database"] if f not in final["database"]]
    if missing:
        out.append("database (%s)" % ", ".join(missing))
    return "; ".join(out) or "nothing"


def table(rows, sweep):
    out = []
    out.append("#### Kind %d (`\\SDMMC\\%s`), %d cut points\n" % (sweep.kind, sweep.card, len(rows)))
    out.append("| # | cut at | arguments | application | database | hive | backup | card file | next boot | "
               "after taking the update again | lost | invariants |")
    out.append("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        a = r["after"]
        mb3, progs3 = r["again"]
        again = "%s, running %s" % (describe_app(r["final"]), ", ".join(progs3) or "nothing")
        out.append("| %d | `%s %d` | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["index"], r["call"], r["n"], ("`%s`" % r["args"].replace("|", "\\|")) if r["args"] else "",
            describe_app(a), ", ".join(a["database"]) or "none", "yes" if a["hive"] else "no",
            ", ".join(a["backup"]) or "none", a["card"], describe_boot(r), again, lost(r, sweep.reference),
            "hold" if not r["problems"] else "**" + "; ".join(r["problems"]) + "**"))
    return "\n".join(out) + "\n"


# ---------------------------------------------------------------- the registry under each flush policy

POLICIES = ["explicit", "interval 2000", "on-close"]
CALIBRATION = ("HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\TOUCH", "CalibrationData")
BACKLIGHT = ("HKEY_CURRENT_USER\\ControlPanel\\Backlight", "ACPrescale")
BACKLIGHT_SET = 90  # the level the backlight test leaves


def reg_value(text, key, name):
    """A value of REGEDIT text as written ("dword:0000005a", "\"text\""), or None."""
    section = None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1].lower()
        elif section == key.lower() and line.lower().startswith('"%s"=' % name.lower()):
            return line.split("=", 1)[1]
    return None


class RegistrySweep:
    """The factory test cut at moments after the station's registry writes."""

    def __init__(self, devemu, image, scenario, work):
        self.devemu = devemu
        self.work = work
        self.image = image
        with open(scenario) as f:
            # Screenshots are of no use here.
            self.lines = [l for l in f.read().splitlines() if not l.strip().startswith("screenshot")]
        self.runs = 0

    def through(self, anchor):
        """The scenario's lines up to and including the first that starts with `anchor`."""
        for i, l in enumerate(self.lines):
            if l.strip().startswith(anchor):
                return "\n".join(self.lines[:i + 1]) + "\n"
        raise SweepError("the factory scenario has no line %r" % anchor)

    def moments(self):
        whole = "\n".join(self.lines) + "\n"
        return [
            ("calibration written, cut at once", self.through("calibrate") + "power cut\n"),
            ("calibration written, cut 1999 ms later", self.through("calibrate") + "wait 1999\npower cut\n"),
            ("backlight sweep under way (500 ms in)",
             self.through('answer "Is calibration OK?"') + "wait 500\npower cut\n"),
            ("backlight test answered", self.through('answer "Is lcd bright ?"') + "power cut\n"),
            ("every test answered, station open", self.through('answer "Is batttery Ok?"') + "power cut\n"),
            ("station closed", whole + "wait 1000\npower cut\n"),
            ("clean power-off (the run ends)", whole),
        ]

    def image_for(self, policy):
        im = os.path.join(self.work, "image-" + policy.replace(" ", "-"))
        if not os.path.exists(im):
            shutil.copytree(self.image, im)
            with open(os.path.join(im, "device.toml"), "a") as f:
                f.write('\n[registry]\nflush = "%s"\n' % policy)
        return im

    def run(self, policy, index, script):
        d = os.path.join(self.work, "reg-%s-%02d" % (policy.replace(" ", "-"), index))
        os.makedirs(d, exist_ok=True)
        state = os.path.join(d, "state")
        with open(os.path.join(d, "run.script"), "w") as f:
            f.write(script)
        cmd = [self.devemu, "boot", "--headless", "--image", self.image_for(policy), "--state", state,
               "--script", os.path.join(d, "run.script"), "--trace", os.path.join(d, "trace.jsonl"),
               "--report", os.path.join(d, "report.json"), "--max-device-time", "60000"]
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        p = subprocess.run(cmd, capture_output=True, text=True, env=env)
        self.runs += 1
        if p.returncode != 0:
            raise SweepError("registry, %s, moment %d: devemu failed (%d): %s" %
                             (policy, index, p.returncode, p.stderr.strip()[-500:]))
        with open(os.path.join(d, "trace.jsonl")) as f:
            trace = [json.loads(line) for line in f if line.strip()]
        # What the next boot loads: the hive, or the registry built into the device.
        hive = os.path.join(state, "fs", "RegDisk", "registry.hv")
        source = hive if os.path.exists(hive) else os.path.join(state, "registry.reg")
        text = open(source, encoding="utf-8").read()
        return trace, {"calibration": reg_value(text, *CALIBRATION), "backlight": reg_value(text, *BACKLIGHT)}

    def sweep(self):
        rows = []
        for index, (moment, script) in enumerate(self.moments(), 1):
            row = {"moment": moment, "t": None, "cells": {}, "problems": []}
            for policy in POLICIES:
                trace, kept = self.run(policy, index, script)
                cut = [r for r in trace if r["call"] == "PowerCut"]
                row["t"] = cut[0]["t"] if cut else None
                # The last value of each the station wrote before the cut.
                written = {}
                for r in trace:
                    if r["call"] == "RegSetValueExW" and r.get("name") == CALIBRATION[1]:
                        written["calibration"] = r["value"]
                    elif r["call"] == "RegSetValueExW" and r.get("name") == BACKLIGHT[1]:
                        written["backlight"] = r["value"]
                row["cells"][policy] = (kept, written)
                self.check(row, policy, trace, kept, clean=not cut)
            rows.append(row)
        return rows

    def check(self, row, policy, trace, kept, clean):
        """Each value is as the policy's last flush before the cut left it."""
        names = {"CalibrationData": "calibration", "ACPrescale": "backlight"}
        with open(os.path.join(self.image, "registry.reg"), encoding="utf-8") as f:
            built_in = f.read()
        flushed = {what: reg_value(built_in, *(CALIBRATION if what == "calibration" else BACKLIGHT))
                   for what in names.values()}
        memory = dict(flushed)
        writes = [r for r in trace if r["call"] == "RegSetValueExW" and r.get("name") in names]
        pending = None
        for w in writes:
            if pending is not None and pending < w["t"]:
                flushed, pending = dict(memory), None
            what = names[w["name"]]
            v = w["value"]
            memory[what] = '"%s"' % v if isinstance(v, str) else "dword:%08x" % v
            if policy.startswith("interval") and pending is None:
                pending = w["t"] + int(policy.split()[1])
            # A key is closed after each of these writes: the calibration screen closes
            # its own, and the backlight driver, woken by the station's change event,
            # opens the key, reads the level and closes it.
            if policy == "on-close":
                flushed = dict(memory)
        if clean or (pending is not None and pending <= row["t"]):
            flushed = dict(memory)
        for what in names.values():
            if kept[what] != flushed[what]:
                row["problems"].append("%s: %s is %s, expected %s" % (policy, what, kept[what], flushed[what]))

def describe_reg(cell):
    """What the next boot has of each value, against what the station had written."""
    kept, written = cell
    if "calibration" not in written:
        cal = "not yet written"
    else:
        cal = "kept" if kept["calibration"] == '"%s"' % written["calibration"] else "**lost**"
    b = kept["backlight"]
    level = int(b.split(":")[1], 16) if b and b.startswith("dword:") else None
    if "backlight" not in written:
        light = "not yet written (%s)" % level
    elif level == written["backlight"]:
        light = "kept (%d)" % level
    else:
        light = "**lost**: %s, not %d" % (level, written["backlight"])
    return cal, light


def registry_table(rows):
    out = ["| # | power cut | device time | " + " | ".join(
        "`%s`: calibration | backlight" % p for p in POLICIES) + " | invariants |"]
    out.append("|---|---|---|" + "---|---|" * len(POLICIES) + "---|")
    for i, r in enumerate(rows, 1):
        cells = []
        for p in POLICIES:
            cells.extend(describe_reg(r["cells"][p]))
        out.append("| %d | %s | %s | %s | %s |" % (
            i, r["moment"], "%d ms" % r["t"] if r["t"] is not None else "", " | ".join(cells),
            "hold" if not r["problems"] else "**" + "; ".join(r["problems"]) + "**"))
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    ap.add_argument("--devemu", required=True, help="the devemu binary")
    ap.add_argument("--image", default=os.path.join(here, "images", "update"))
    ap.add_argument("--kind", type=int, action="append", choices=[1, 2],
                    help="update kind (default both, or none with --registry)")
    ap.add_argument("--registry", action="store_true",
                    help="the factory test under each registry flush policy")
    ap.add_argument("--table", help="write the Markdown table here (between the markers of an existing file)")
    ap.add_argument("--keep", help="keep the runs in this folder")
    a = ap.parse_args()
    kinds = a.kind or ([] if a.registry else [1, 2])
    work = a.keep or tempfile.mkdtemp(prefix="power-cut-sweep-")
    if a.keep:
        shutil.rmtree(work, ignore_errors=True)
        os.makedirs(work)
    failed = False
    tables = []
    try:
        for kind in kinds:
            sweep = Sweep(a.devemu, a.image, kind, work)
            points = sweep.cut_points()
            rows = []
            for i, (call, n, rec) in enumerate(points, 1):
                row = sweep.cut(i, call, n, rec)
                rows.append(row)
                for p in row["problems"]:
                    failed = True
                    print("kind %d, cut %d at %s %d: %s" % (kind, i, call, n, p), file=sys.stderr)
            print("kind %d: %d cut points, %d runs, %s" % (
                kind, len(points), sweep.runs,
                "every invariant held" if not any(r["problems"] for r in rows) else "INVARIANTS BROKEN"))
            tables.append(table(rows, sweep))
        if a.registry:
            rs = RegistrySweep(a.devemu, os.path.join(here, "images", "default"),
                               os.path.join(here, "scenarios", "factory-all-yes.script"), work)
            rows = rs.sweep()
            for r in rows:
                for p in r["problems"]:
                    failed = True
                    print("registry, %s: %s" % (r["moment"], p), file=sys.stderr)
            print("registry: %d moments under %d policies, %d runs, %s" % (
                len(rows), len(POLICIES), rs.runs,
                "every invariant held" if not any(r["problems"] for r in rows) else "INVARIANTS BROKEN"))
            registry_rows = rows
    except SweepError as e:
        print("power_cut_sweep: %s" % e, file=sys.stderr)
        return 2
    finally:
        if not a.keep:
            shutil.rmtree(work, ignore_errors=True)
    if a.table:
        if tables:
            write_table(a.table, "\n".join(tables))
        if a.registry:
            write_table(a.table, registry_table(registry_rows), REG_BEGIN, REG_END)
    return 1 if failed else 0


BEGIN = "<!-- power-cut table: generated by tools/power_cut_sweep.py -->"
END = "<!-- end of the power-cut table -->"
REG_BEGIN = "<!-- registry table: generated by tools/power_cut_sweep.py --registry -->"
REG_END = "<!-- end of the registry table -->"


def write_table(path, text, begin=BEGIN, end=END):
    old = open(path).read() if os.path.exists(path) else ""
    block = begin + "\n\n" + text + "\n" + end
    if begin in old and end in old:
        new = old[:old.index(begin)] + block + old[old.index(end) + len(end):]
    else:
        new = old + ("\n" if old else "") + block + "\n"
    with open(path, "w") as f:
        f.write(new)


if __name__ == "__main__":
    sys.exit(main())
