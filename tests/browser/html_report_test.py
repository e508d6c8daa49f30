#!/usr/bin/env python3
"""A failed factory run's web page (devemu --html) in headless Chromium, as a reader sees it.

Drives Chromium over its DevTools pipe: loads the page from the file system and reads
the visible text of the verdict and of the failure, counts the screenshots the browser
decoded, and lists every request the page made: none may leave the file.
Exit 77 (skipped) where Chromium is not installed (scripts/setup.sh installs it).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("--devemu", required=True)
parser.add_argument("--source", required=True)
parser.add_argument("--screenshot", help="also write a PNG of the page here")
args = parser.parse_args()

browser = shutil.which("chromium") or shutil.which("chromium-browser")
if not browser:
    print("chromium is not installed (scripts/setup.sh installs it)")
    sys.exit(77)

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)


class Chromium:
    def __init__(self, profile):
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()
        # The pipe's ends must sit at fds 3 and 4 in the browser.
        def fds():
            # Through spare numbers: a pipe's end may already be 3 or 4.
            a, b = os.dup(to_browser_r), os.dup(from_browser_w)
            os.dup2(a, 3)
            os.dup2(b, 4)
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)
        self.proc = subprocess.Popen(
            [browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-default-apps", "--hide-scrollbars", "--remote-debugging-pipe",
             "--user-data-dir=" + profile, "--window-size=1200,2000", "about:blank"],
            # Python's own descriptors are not inherited; the two dup2'ed above are.
            preexec_fn=fds, close_fds=False,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self.buf = b""
        self.next_id = 0
        self.events = []

    def read(self):
        while b"\0" not in self.buf:
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise RuntimeError("chromium closed its pipe")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_browser, json.dumps(msg).encode() + b"\0")
        while True:
            m = self.read()
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result", {})
            self.events.append(m)

    def wait_event(self, name, session):
        for i, m in enumerate(self.events):
            if m.get("method") == name and m.get("sessionId") == session:
                del self.events[i]
                return m
        while True:
            m = self.read()
            if m.get("method") == name and m.get("sessionId") == session:
                return m
            self.events.append(m)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


with tempfile.TemporaryDirectory(prefix="devemu-browser-") as tmp:
    # The factory run on a unit whose card socket is empty: the card test fails the run.
    image = os.path.join(tmp, "image")
    subprocess.run([args.devemu, "image", "new", image], check=True, stdout=subprocess.DEVNULL)
    toml = os.path.join(image, "device.toml")
    with open(toml) as f:
        text = f.read()
    with open(toml, "w") as f:
        f.write(text.replace("inserted = true", "inserted = false"))
    page, shots = os.path.join(tmp, "report.html"), os.path.join(tmp, "shots")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    run = subprocess.run([args.devemu, "boot", "--headless", "--image", image, "--script",
                          os.path.join(args.source, "scenarios", "factory-all-yes.script"),
                          "--html", page, "--screenshots", shots, "--quiet"],
                         env=env, capture_output=True, text=True)
    check(run.returncode == 1, f"the card-out factory run exits 1, not {run.returncode}: {run.stderr}")
    shot_count = len(os.listdir(shots))
    # The page alone: the screenshots must not be needed beside it.
    shutil.rmtree(shots)

    chrome = Chromium(os.path.join(tmp, "profile"))
    try:
        target = chrome.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        session = chrome.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        chrome.call("Network.enable", session=session)
        chrome.call("Page.enable", session=session)
        chrome.call("Page.navigate", {"url": "file://" + page}, session=session)
        chrome.wait_event("Page.loadEventFired", session)
        seen = chrome.call("Runtime.evaluate", {"returnByValue": True, "expression": """JSON.stringify({
            title: document.title,
            verdict: document.querySelector('#verdict') ? document.querySelector('#verdict').innerText : '',
            failure: document.querySelector('#failure') ? document.querySelector('#failure').innerText : '',
            results: document.querySelector('#results') ? document.querySelector('#results').innerText : '',
            shots: document.querySelectorAll('#filmstrip img').length,
            decoded: [...document.querySelectorAll('#filmstrip img')].filter(i => i.complete && i.naturalWidth == 320).length,
            lastScreen: [...document.querySelectorAll('#failure img')].filter(i => i.naturalWidth == 320).length,
            failTop: document.querySelector('#failure') ? document.querySelector('#failure').getBoundingClientRect().top : -1,
            timelineTop: document.querySelector('#timeline') ? document.querySelector('#timeline').getBoundingClientRect().top : -1,
            rows: document.querySelectorAll('#timeline tr').length,
            links: [...document.querySelectorAll('[src],[href]')].map(e => e.getAttribute('src') || e.getAttribute('href'))
                   .filter(u => !u.startsWith('data:') && !u.startsWith('#')),
            boxes: [...document.querySelectorAll('#timeline tr.box')].map(r => r.innerText)
        })"""}, session=session)
        v = json.loads(seen["result"]["value"])
        if args.screenshot:
            import base64
            png = chrome.call("Page.captureScreenshot", {"format": "png"}, session=session)
            with open(args.screenshot, "wb") as f:
                f.write(base64.b64decode(png["data"]))
        requests = [m["params"]["request"]["url"] for m in chrome.events
                    if m.get("method") == "Network.requestWillBeSent" and m.get("sessionId") == session]
    finally:
        chrome.close()

    check(v["verdict"].startswith("The run failed"), f"the verdict comes first and says the run failed: {v['verdict']!r}")
    check("exit code 1" in v["verdict"], f"the verdict names the exit code: {v['verdict']!r}")
    check("expectation failed" in v["verdict"], f"the verdict says why the run ended: {v['verdict']!r}")
    check('found "SD/MMC:FAIL"' in v["verdict"], f"the verdict carries the message: {v['verdict']!r}")
    check("script line 62" in v["failure"] and 'answer "SD/MMC:OK" ok' in v["failure"],
          f"the failure names the failing step: {v['failure']!r}")
    check("waits on MessageBox \"SD/MMC:FAIL\"" in v["failure"], f"the failure lists the waits: {v['failure']!r}")
    check(v["lastScreen"] == 1, "the failure shows the last screen")
    check(0 <= v["failTop"] < v["timelineTop"], "the failure comes before the run's timeline")
    check("GPS:OK" in v["results"], f"the result log is shown: {v['results']!r}")
    check(v["shots"] == shot_count and v["decoded"] == shot_count,
          f"every screenshot ({shot_count}) is in the page and decoded: {v['shots']} shown, {v['decoded']} decoded")
    check(any("Is calibration OK?" in b and "yes" in b for b in v["boxes"]),
          f"message boxes are in the timeline with their answer: {v['boxes'][:3]}")
    check(not v["links"], f"the page names no file or address outside itself: {v['links'][:3]}")
    outside = [u for u in requests if not (u.startswith("file://") or u.startswith("data:"))]
    check(not outside, f"the page loads nothing from the network: {outside}")
    check(any(u.startswith("file://") for u in requests), f"the browser's requests were seen: {requests[:3]}")

sys.exit(1 if failures else 0)
