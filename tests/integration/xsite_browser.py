#!/usr/bin/python3
"""Drives headless Chromium (the browser of webui_browser.py, certificate errors ignored for the appliance's own
certificate) through steps, in one browser whose cookies last across them:

    xsite_browser.py OUT_DIR STEP...

    login BASE USER PASSWORD   logs in with the appliance's login form at BASE/index.html
    attack PAGE_URL TARGET     opens a page of another site and waits until it has sent the browser on to a URL
                               that begins with TARGET (its last move) and an answer has come, keeping what the
                               browser shows there
    save BASE FIELD VALUE      opens BASE/device/description.html, types VALUE into FIELD and presses the save
                               button, as a person would

The pages shown at the end of each step are kept as "NN-STEP.html" with a screenshot. Exit status 0 when every
step got where it should, 1 otherwise, with the reason on standard error.
"""
import json
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_browser import Browser  # noqa: E402

ARITY = {"login": 3, "attack": 2, "save": 3}


def wait_until_at(browser, target, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
        # The answer has come once the browser shows its address; its end is not waited for (over TLS the
        # appliance's refusal ends with the connection, which the browser may keep a while).
        href = browser.evaluate("document.body && document.body.innerText ? document.location.href : ''") or ""
        if href.startswith(target):
            return True
        time.sleep(0.2)
    return False


def run_step(browser, kind, words):
    if kind == "login":
        base, user, password = words
        browser.open(base + "/index.html")
        browser.load_after("document.getElementById('name').value = %s;"
                           "document.getElementById('pwd').value = %s;"
                           "document.getElementById('login').click()" % (json.dumps(user), json.dumps(password)))
        if not browser.evaluate("document.location.pathname.startsWith('/start')"):
            raise RuntimeError("the login did not reach the start page")
    elif kind == "attack":
        page, target = words
        browser.open(page)
        if not wait_until_at(browser, target, 20):
            raise RuntimeError("%s never went on to %s" % (page, target))
    elif kind == "save":
        base, field, value = words
        browser.open(base + "/device/description.html")
        browser.load_after("document.getElementById(%s).value = %s;"
                           "document.getElementById('save').click()" % (json.dumps(field), json.dumps(value)))


def run_steps(browser, steps, arity, run):
    """Runs the steps one after the other in the browser, keeping each one's page; 0 when all ran, else 1."""
    status = 0
    number = 0
    try:
        while steps:
            kind = steps[0]
            words, steps = steps[1:1 + arity[kind]], steps[1 + arity[kind]:]
            number += 1
            try:
                run(browser, kind, words)
            finally:
                browser.keep("%02d-%s" % (number, kind))
    except Exception as failure:
        print("browser step %d failed: %s" % (number, failure), file=sys.stderr)
        status = 1
    finally:
        browser.close()
    return status


def main():
    out_dir, steps = sys.argv[1], sys.argv[2:]
    os.makedirs(out_dir, exist_ok=True)
    return run_steps(Browser(out_dir, ("--ignore-certificate-errors",)), steps, ARITY, run_step)


if __name__ == "__main__":
    sys.exit(main())
