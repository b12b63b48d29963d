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

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_browser import LOG_IN, LOG_IN_USES, Browser  # noqa: E402

ARITY = {"login": 3, "attack": 2, "save": 3}


# Whether the page shown is a new document at the address (a URL's start) that shows some text. Its end is not
# waited for: over TLS the appliance's refusal ends with the connection, which the browser may keep a while.
ANSWER_SHOWN = """!document.pvzLeft && document.body !== null && document.body.innerText !== '' &&
  location.href.startsWith(%s)"""


def run_step(browser, kind, words):
    if kind == "login":
        base, user, password = words
        browser.open(base + "/index.html")
        browser.load_after(LOG_IN % (json.dumps(user), json.dumps(password)), base + "/start", uses=LOG_IN_USES)
    elif kind == "attack":
        page, target = words
        # The page of the other site moves on by itself: what is waited for is where it ends.
        result = browser.navigate(page)
        if result.get("errorText"):
            raise RuntimeError("%s did not open: %s" % (page, result["errorText"]))
        browser.until(lambda: browser.look(ANSWER_SHOWN % json.dumps(target)), "%s going on to %s" % (page, target))
    elif kind == "save":
        base, field, value = words
        page = base + "/device/description.html"
        browser.open(page)
        browser.load_after("document.getElementById(%s).value = %s;"
                           "document.getElementById('save').click()" % (json.dumps(field), json.dumps(value)),
                           page, uses=("#" + field, "#save"))


def run_steps(browser, steps, arity, run):
    """Runs the steps one after the other in the browser, keeping each one's page; 0 when all ran, else 1."""
    status = 0
    number = 0
    try:
        while steps:
            kind = steps[0]
            words, steps = steps[1:1 + arity[kind]], steps[1 + arity[kind]:]
            number += 1
            # The page is kept also when the step failed, and then the step's own failure is told.
            failure = None
            try:
                run(browser, kind, words)
            except Exception as step_failure:
                failure = step_failure
            try:
                browser.keep("%02d-%s" % (number, kind))
            except Exception as keep_failure:
                failure = failure or keep_failure
            if failure:
                raise failure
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
