#!/usr/bin/python3
"""Drives headless Chromium (the browser of webui_browser.py) through steps, in one browser whose cookies last
across them:

    rebind_browser.py OUT_DIR [--map RULES] STEP...

    --map RULES                Chromium's --host-resolver-rules (names the browser resolves as told)
    rebind PAGE_URL            opens a page whose name is rebound to another host while it runs, and waits (as
                               long as the test's time allows) for the page to report what its own site answered
                               after the rebinding; the report goes to OUT_DIR/rebind.txt, one line "NAME STATUS"
                               per request
    login BASE USER PASSWORD   as in xsite_browser.py
    save BASE FIELD VALUE      as in xsite_browser.py

Exit status 0 when every step got where it should, 1 otherwise, with the reason on standard error.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_browser import Browser  # noqa: E402
import xsite_browser  # noqa: E402

ARITY = {"rebind": 1, "login": 3, "save": 3}


def rebind(browser, out_dir, page):
    browser.open(page)
    report = browser.until(lambda: browser.look("window.rebindReport || null"),
                           "%s reporting what its own site answered" % page)
    with open(os.path.join(out_dir, "rebind.txt"), "w") as f:
        f.write(report)
    browser.keep("rebind")


def main():
    out_dir, steps = sys.argv[1], sys.argv[2:]
    os.makedirs(out_dir, exist_ok=True)
    extra = ["--ignore-certificate-errors"]
    if steps[:1] == ["--map"]:
        extra.append("--host-resolver-rules=" + steps[1])
        steps = steps[2:]
    browser = Browser(out_dir, tuple(extra))

    def run(browser, kind, words):
        if kind == "rebind":
            rebind(browser, out_dir, words[0])
        else:
            xsite_browser.run_step(browser, kind, words)

    return xsite_browser.run_steps(browser, steps, ARITY, run)


if __name__ == "__main__":
    sys.exit(main())
