#!/usr/bin/python3
"""Drives headless Chromium through the maintenance pages as an administrator would: log in, load a settings file
on the backup page, offer an unsigned update image (refused), then a signed one, and follow the update page until
the device restarts. Every step leaves the page's HTML and a screenshot in the output folder; console errors,
failed loads and uncaught exceptions go to "console-errors.txt".

    maint_browser.py BASE_URL USER PASSWORD SETTINGS_FILE UNSIGNED_IMAGE SIGNED_IMAGE OUT_DIR

Exit status 0 when every step ran (what the pages hold is judged by the caller), 1 when a step failed.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_browser import LOG_IN, LOG_IN_USES, Browser  # noqa: E402


def choose_file(browser, selector, path):
    root = browser.call("DOM.getDocument", {"depth": 0}, session=True)["root"]["nodeId"]
    node = browser.call("DOM.querySelector", {"nodeId": root, "selector": selector}, session=True)["nodeId"]
    if not node:
        raise RuntimeError("no element " + selector)
    browser.call("DOM.setFileInputFiles", {"files": [path], "nodeId": node}, session=True)


def body_text(browser):
    return browser.evaluate("document.body ? document.body.innerText : ''")


def main():
    base, user, password, settings, unsigned, signed, out_dir = sys.argv[1:8]
    os.makedirs(out_dir, exist_ok=True)
    browser = Browser(out_dir)
    try:
        browser.call("DOM.enable", session=True)
        browser.open(base + "/index.html")
        browser.load_after(LOG_IN % (json.dumps(user), json.dumps(password)), "/start.html", uses=LOG_IN_USES)
        browser.load_after("document.querySelector('a[href=\"/maintenance/backup.html\"]').click()",
                           "/maintenance/backup.html", uses=('a[href="/maintenance/backup.html"]',))
        browser.keep("1-backup")
        choose_file(browser, "#paramfile", settings)
        browser.load_after("document.getElementById('upload').click()", "/maintenance/setparams.cgi",
                           uses=("#upload",))
        browser.keep("2-settings-loaded")

        update_page = base + "/maintenance/update.html"
        browser.open(update_page)
        browser.keep("3-update-idle")
        choose_file(browser, "#image", unsigned)
        browser.load_after("document.getElementById('update').click()", "/maintenance/updatecheck.html",
                           uses=("#update",))
        # The refusal comes from the image check of the update task: the update page shows it once it is made.
        def refused():
            browser.open(update_page)
            return "Error" in body_text(browser)

        browser.until(refused, "the update page showing the unsigned image's refusal")
        browser.keep("4-unsigned-refused")

        choose_file(browser, "#image", signed)
        browser.load_after("document.getElementById('update').click()", "/maintenance/updatecheck.html",
                           uses=("#update",))
        browser.keep("5-update-verified")
        # The page is asked for again (as its own refresh does) until the image is written and the restart near;
        # then the browser leaves before the device goes.
        seen = []

        def near_restart():
            browser.open(update_page)
            text = body_text(browser)
            seen.append(text.split("\n")[0:3])
            return "99%" in text or "restarting" in text

        try:
            browser.until(near_restart, "the update page showing the image written")
        finally:
            with open(os.path.join(out_dir, "progress.txt"), "w") as f:
                f.write("".join(json.dumps(s) + "\n" for s in seen))
        browser.keep("6-update-done")
        browser.open("about:blank")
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
