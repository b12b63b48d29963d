#!/usr/bin/python3
"""Drives headless Chromium through the appliance's web pages as a person would, over the DevTools protocol on a
pipe (--remote-debugging-pipe: no port, no extra packages). Every step leaves the page's HTML and a screenshot in
the output folder; browser console errors, failed loads and uncaught exceptions go to "console-errors.txt".

    webui_browser.py BASE_URL USER PASSWORD NEW_SYS_NAME DISCONNECT_PORT OUT_DIR

Exit status 0 when every step ran (what the pages hold is judged by the caller), 1 when a step failed, with the
reason on standard error.
"""
import base64
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time


class Browser:
    def __init__(self, out_dir, extra_args=()):
        self.out_dir = out_dir
        self.next_id = 0
        self.events = []
        self.errors = []
        self.buffer = b""
        self.profile = tempfile.mkdtemp(prefix="pvz-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def place_pipes():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        args = [
            shutil.which("chromium") or "/usr/bin/chromium",
            "--headless=new", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
            "--user-data-dir=" + self.profile, "--no-first-run", "--no-default-browser-check",
            "--disable-extensions", "--disable-background-networking", "--disable-sync",
            "--disable-component-update", "--disable-features=Translate,MediaRouter",
            "--window-size=1100,900", *extra_args, "about:blank",
        ]
        env = dict(os.environ, HOME=self.profile)
        self.process = subprocess.Popen(args, preexec_fn=place_pipes, pass_fds=(3, 4), env=env,
                                        stdout=subprocess.DEVNULL, stderr=open(os.path.join(out_dir, "chromium.log"), "w"))
        os.close(to_browser_r)
        os.close(from_browser_w)
        # A browser starting on a loaded machine may take long to answer at all, and its first answers come as slowly:
        # the start waits for the browser itself, as long as it runs, within one bound for the whole start (far
        # above any start seen here; it only keeps a browser that hangs from holding the test until CTest ends it).
        started = time.time() + 300
        remaining = lambda: max(1.0, started - time.time())  # noqa: E731
        targets = self.call("Target.getTargets", timeout=remaining())["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.main_frame = page["targetId"]
        self.document_status = 0
        self.session = self.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True},
                                 timeout=remaining())["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable", session=True, timeout=remaining())

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def send(self, message):
        data = json.dumps(message).encode() + b"\0"
        while data:
            data = data[os.write(self.to_browser, data):]

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            if time.time() > deadline:
                raise TimeoutError("no answer from the browser")
            ready, _, _ = select.select([self.from_browser], [], [], min(1.0, max(0.0, deadline - time.time())))
            if not ready:
                if self.process.poll() is not None:
                    raise EOFError("the browser ended with status %d" % self.process.returncode)
                continue
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                raise EOFError("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def note(self, message):
        method = message.get("method", "")
        params = message.get("params", {})
        if method == "Runtime.exceptionThrown":
            self.errors.append("exception: " + json.dumps(params.get("exceptionDetails", {}))[:500])
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            self.errors.append("console.%s: %s" % (params["type"], json.dumps(params.get("args", []))[:500]))
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            entry = params["entry"]
            self.errors.append("log: %s %s" % (entry.get("text", ""), entry.get("url", "")))
        elif method == "Network.loadingFailed" and not params.get("canceled"):
            self.errors.append("load failed: " + params.get("errorText", ""))
        elif method == "Network.responseReceived":
            response = params.get("response", {})
            if params.get("type") == "Document" and params.get("frameId") == self.main_frame:
                self.document_status = response.get("status", 0)
            if response.get("status", 200) >= 400:
                self.errors.append("HTTP %d for %s" % (response["status"], response.get("url", "")))
        self.events.append(message)

    def call(self, method, params=None, session=False, timeout=20):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        self.send(message)
        deadline = time.time() + timeout
        while True:
            answer = self.receive(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.note(answer)

    def wait_for(self, method, timeout=20):
        deadline = time.time() + timeout
        for i, event in enumerate(self.events):
            if event.get("method") == method:
                del self.events[: i + 1]
                return event
        self.events.clear()
        while True:
            message = self.receive(deadline)
            self.note(message)
            if message.get("method") == method:
                self.events.clear()
                return message

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=True)
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: %s: %s" % (expression, result["exceptionDetails"]))
        return result.get("result", {}).get("value")

    # Runs action (a script that navigates: a click, a submit) and waits until the next page has loaded.
    def load_after(self, script):
        self.events.clear()
        self.evaluate(script)
        self.wait_for("Page.loadEventFired")

    def open(self, url):
        self.events.clear()
        self.call("Page.navigate", {"url": url}, session=True)
        self.wait_for("Page.loadEventFired")

    # Logs in on the login page at base; the page the login leads to is then shown.
    def log_in(self, base, user, password):
        self.open(base + "/index.html")
        self.load_after("document.getElementById('name').value = %s;"
                        "document.getElementById('pwd').value = %s;"
                        "document.getElementById('login').click()" % (json.dumps(user), json.dumps(password)))

    # Opens url and waits for its load: the HTTP status of the page's own document, 0 when none came (a load the
    # browser gave up, or a download it did not take).
    def open_document(self, url, referrer=""):
        self.events.clear()
        self.document_status = 0
        result = self.call("Page.navigate", {"url": url, "referrer": referrer}, session=True)
        if not result.get("errorText"):
            self.wait_for("Page.loadEventFired")
        return self.document_status

    def keep(self, name):
        html = self.evaluate("document.location.href + '\\n' + document.documentElement.outerHTML")
        with open(os.path.join(self.out_dir, name + ".html"), "w") as f:
            f.write(html)
        shot = self.call("Page.captureScreenshot", {"format": "png"}, session=True)
        with open(os.path.join(self.out_dir, name + ".png"), "wb") as f:
            f.write(base64.b64decode(shot["data"]))


def main():
    base, user, password, sys_name, port, out_dir = sys.argv[1:7]
    os.makedirs(out_dir, exist_ok=True)
    browser = Browser(out_dir)
    try:
        browser.open(base + "/index.html")
        browser.keep("1-login")
        browser.load_after("document.getElementById('name').value = %s;"
                           "document.getElementById('pwd').value = %s;"
                           "document.getElementById('login').click()" % (json.dumps(user), json.dumps(password)))
        browser.keep("2-start")
        browser.load_after("document.querySelector('a[href=\"/security/usb.html\"]').click()")
        browser.keep("3-usb-ports")
        browser.load_after("document.querySelector('a[href=\"/security/usbport%s.html\"]').click()" % port)
        browser.keep("4-port")
        browser.load_after("document.querySelector('a[href=\"/device/description.html\"]').click()")
        browser.load_after("document.getElementById('sys_name').value = %s;"
                           "document.getElementById('save').click()" % json.dumps(sys_name))
        browser.keep("5-description-saved")
        browser.load_after("document.querySelector('a[href=\"/start.html\"]').click()")
        browser.keep("6-start-renamed")
        browser.load_after("document.getElementById('disconnect%s').click()" % port)
        browser.keep("7-disconnect")
        # The release is served by the client's task within about a second: the list shows it after a reload.
        for _ in range(20):
            time.sleep(0.5)
            browser.open(base + "/start.html")
            if browser.evaluate("document.getElementById('disconnect%s') === null" % port):
                break
        browser.keep("8-start-released")
        browser.load_after("document.getElementById('logout').click()")
        browser.keep("9-logged-out")
        browser.open(base + "/start.html")
        browser.keep("10-start-after-logout")
    except Exception as failure:
        print("browser step failed: %s" % failure, file=sys.stderr)
        return 1
    finally:
        with open(os.path.join(out_dir, "console-errors.txt"), "w") as f:
            f.write("".join(e + "\n" for e in browser.errors))
        browser.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
