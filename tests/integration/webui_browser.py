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


# What the driver leaves the test after its last wait, for the test's own checks and its cleanup.
TEST_MARGIN_SECONDS = 20
# Without a test's deadline (a run by hand), the driver waits at most this long in all.
DEFAULT_SECONDS = 280

# Whether the page shown is a document the step waits for: not the one it left (marked by leave()), loaded whole,
# at the address when one is given (the start of its URL, relative to the page shown; a page's name may carry a
# language, "/start_en.html" for "/start.html"), holding every element of the selectors.
DOCUMENT_READY = """(function (address, selectors) {
  if (document.pvzLeft || document.readyState !== 'complete') return false;
  const shown = location.href.replace(/_[a-z][a-z](\\.html)/, '$1');
  if (address !== null && !shown.startsWith(new URL(address, location.href).href)) return false;
  return selectors.every(s => document.querySelector(s) !== null);
})(%s, %s)"""

# The login form filled in with a user's name and password (JSON texts) and sent, and the elements it uses.
LOG_IN = ("document.getElementById('name').value = %s; document.getElementById('pwd').value = %s;"
          "document.getElementById('login').click()")
LOG_IN_USES = ("#name", "#pwd", "#login")


def test_deadline():
    """The time.time() by which the browser's work must be over: the test's own end (the test program passes it
    on as PVZ_TEST_DEADLINE) less what the test needs after the browser, so that a step that never comes fails with
    its own reason instead of the test being ended from outside."""
    end = os.environ.get("PVZ_TEST_DEADLINE")
    if end:
        return float(end) - TEST_MARGIN_SECONDS
    return time.time() + DEFAULT_SECONDS


class Browser:
    def __init__(self, out_dir, extra_args=()):
        self.out_dir = out_dir
        self.deadline = test_deadline()
        self.next_id = 0
        self.errors = []
        self.buffer = b""
        self.profile = tempfile.mkdtemp(prefix="pvz-chromium-")
        to_browser_r, self.to_browser = os.pipe()
        self.from_browser, from_browser_w = os.pipe()

        def place_pipes():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)

        # Every navigation would otherwise start a new renderer process and keep the page left in the back-forward
        # cache: the tests never go back, and a crawl of hundreds of pages spent a quarter of its processor time on that.
        args = [
            shutil.which("chromium") or "/usr/bin/chromium",
            "--headless=new", "--no-sandbox", "--disable-gpu", "--remote-debugging-pipe",
            "--user-data-dir=" + self.profile, "--no-first-run", "--no-default-browser-check",
            "--disable-extensions", "--disable-background-networking", "--disable-sync",
            "--disable-component-update",
            "--disable-features=Translate,MediaRouter,BackForwardCache,ProactivelySwapBrowsingInstance,RenderDocument",
            "--window-size=1100,900", *extra_args, "about:blank",
        ]
        env = dict(os.environ, HOME=self.profile)
        self.process = subprocess.Popen(args, preexec_fn=place_pipes, pass_fds=(3, 4), env=env,
                                        stdout=subprocess.DEVNULL, stderr=open(os.path.join(out_dir, "chromium.log"), "w"))
        os.close(to_browser_r)
        os.close(from_browser_w)
        # A browser starting on a loaded machine may take long to answer at all: like every wait of the driver,
        # the start waits as long as the test's time allows.
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.main_frame = page["targetId"]
        self.document_status = 0
        self.session = self.call("Target.attachToTarget", {"targetId": page["targetId"], "flatten": True})["sessionId"]
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(domain + ".enable", session=True)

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
                raise TimeoutError("no answer from the browser by the end of the test's time")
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

    # Sends a command and waits for its answer, noting the events that come meanwhile; timeout None: as long as the
    # test's time allows.
    def call(self, method, params=None, session=False, timeout=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        self.send(message)
        deadline = self.deadline if timeout is None else time.time() + timeout
        while True:
            answer = self.receive(deadline)
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            self.note(answer)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True}, session=True)
        if "exceptionDetails" in result:
            raise RuntimeError("script failed: %s: %s" % (expression, result["exceptionDetails"]))
        return result.get("result", {}).get("value")

    # The value of expression on the page shown, None while there is no document to run it in (one being replaced)
    # or the script fails there.
    def look(self, expression):
        try:
            return self.evaluate(expression)
        except RuntimeError:
            return None

    # Waits until check() gives a true value and returns it; what failing says what was waited for. Bounded by the
    # test's time only: a loaded machine may take long, and a step that never comes fails with its reason.
    def until(self, check, what):
        failure = TimeoutError("%s: not by the end of the test's time" % what)
        while True:
            try:
                value = check()
            except TimeoutError:
                raise failure
            if value:
                return value
            if time.time() > self.deadline:
                raise failure
            time.sleep(0.1)

    # Marks the page shown as the one the next step leaves: a document the step then waits for is another one,
    # never a late event or the last state of this one.
    def leave(self):
        self.until(lambda: self.look("document.pvzLeft = true"), "the page shown before the step")

    # Waits until the page shown is a new document loaded whole, at address (a URL or a path the URL begins with;
    # None: wherever it is), holding elements (selectors).
    def await_document(self, address, elements=()):
        script = DOCUMENT_READY % (json.dumps(address), json.dumps(list(elements)))
        self.until(lambda: self.look(script),
                   "a page%s%s" % (" at " + address if address else "",
                                   " with " + ", ".join(elements) if elements else ""))

    # Waits until the page shown, loaded whole, holds the elements the next step uses.
    def await_elements(self, *elements):
        script = DOCUMENT_READY % ("null", json.dumps(list(elements)))
        self.until(lambda: self.look(script), "the elements " + ", ".join(elements))

    # Runs script (a click, a submit) on the page shown once it holds the elements the script uses, and waits for
    # the page it leads to: at address (None: wherever), holding elements.
    def load_after(self, script, address=None, uses=(), elements=()):
        self.await_elements(*uses)
        self.leave()
        self.evaluate(script)
        self.await_document(address, elements)

    # Marks the page shown as left and sends the browser to url: the answer of Page.navigate (its "errorText" when
    # the browser did not go there).
    def navigate(self, url, referrer=""):
        self.leave()
        self.document_status = 0
        return self.call("Page.navigate", {"url": url, "referrer": referrer}, session=True)

    # Opens url and waits for its page, at address (url unless given; None: wherever it leads), holding elements.
    def open(self, url, elements=(), address=""):
        result = self.navigate(url)
        if result.get("errorText"):
            raise RuntimeError("%s did not open: %s" % (url, result["errorText"]))
        self.await_document(url if address == "" else address, elements)

    # Logs in on the login page at base; the page the login leads to is then shown (the start page, or the login
    # page again with the reason when the login was refused).
    def log_in(self, base, user, password):
        self.open(base + "/index.html")
        self.load_after(LOG_IN % (json.dumps(user), json.dumps(password)), uses=LOG_IN_USES)

    # Opens url and waits for its load: the HTTP status of the page's own document, 0 when none came (a load the
    # browser gave up, or a download it did not take). A page that moves on by itself is followed wherever it goes.
    def open_document(self, url, referrer=""):
        if not self.navigate(url, referrer).get("errorText"):
            self.await_document(None)
        return self.document_status

    def keep(self, name):
        # A page being replaced has no document for a moment: what is kept is a whole one.
        html = self.until(lambda: self.look("document.documentElement ? document.location.href + '\\n' + "
                                            "document.documentElement.outerHTML : null"),
                          "a document to keep as " + name)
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
        browser.load_after(LOG_IN % (json.dumps(user), json.dumps(password)), "/start.html", uses=LOG_IN_USES)
        browser.keep("2-start")
        browser.load_after("document.querySelector('a[href=\"/security/usb.html\"]').click()", "/security/usb.html",
                           uses=('a[href="/security/usb.html"]',))
        browser.keep("3-usb-ports")
        port_page = "/security/usbport%s.html" % port
        browser.load_after("document.querySelector('a[href=\"%s\"]').click()" % port_page, port_page,
                           uses=('a[href="%s"]' % port_page,))
        browser.keep("4-port")
        browser.load_after("document.querySelector('a[href=\"/device/description.html\"]').click()",
                           "/device/description.html", uses=('a[href="/device/description.html"]',))
        browser.load_after("document.getElementById('sys_name').value = %s;"
                           "document.getElementById('save').click()" % json.dumps(sys_name),
                           "/device/description.html", uses=("#sys_name", "#save"))
        browser.keep("5-description-saved")
        browser.load_after("document.querySelector('a[href=\"/start.html\"]').click()", "/start.html",
                           uses=('a[href="/start.html"]',))
        browser.keep("6-start-renamed")
        browser.load_after("document.getElementById('disconnect%s').click()" % port, "/start.html",
                           uses=("#disconnect" + port,))
        browser.keep("7-disconnect")
        # The release is served by the client's task a while later: the list shows it after a reload.
        released = "document.getElementById('disconnect%s') === null" % port

        def reloaded_and_released():
            browser.open(base + "/start.html")
            return browser.evaluate(released)

        browser.until(reloaded_and_released, "the start page without port %s's disconnect button" % port)
        browser.keep("8-start-released")
        browser.load_after("document.getElementById('logout').click()", "/exit.html", uses=("#logout",))
        browser.keep("9-logged-out")
        browser.open(base + "/start.html", address=None)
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
