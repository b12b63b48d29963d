#!/usr/bin/python3
"""Drives headless Chromium through settings pages of the appliance after a plan (JSON), with the browser of
webui_browser.py. Each step keeps the page's HTML and a screenshot in the output folder, and a copy of the
settings file as it is after the step ("NAME.params"); browser console errors go to "console-errors.txt" and what
the DOM checks found to "checks.json".

    settings_browser.py BASE_URL PARAMS_FILE PLAN_FILE OUT_DIR

A plan is a list of steps: {"name", "open": path} opens a page; {"name", "form": id, "set": {field id: value}}
fills fields (checkboxes take true/false) and submits the form; {"name", "check": {label: script}} evaluates
scripts on the page shown and records their values under their labels; {"name", "click": selector} clicks.

Exit status 0 when every step ran (what the pages hold is judged by the caller), 1 when a step failed.
"""
import json
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_browser import Browser  # noqa: E402

FILL = """(function (values) {
  for (const [id, value] of Object.entries(values)) {
    const element = document.getElementById(id);
    if (!element) throw new Error('no field ' + id);
    if (element.type === 'checkbox') element.checked = value; else element.value = value;
  }
})(%s)"""


# Where a form posts to: the answer comes at that address.
ACTION = "new URL(document.getElementById(%s).getAttribute('action') || '', location.href).href"


def element_with_id(name):
    return '[id="%s"]' % name


def run(browser, base, params_file, plan, out_dir):
    checks = {}
    for step in plan:
        name = step["name"]
        if "open" in step:
            browser.open(base + step["open"])
        elif "form" in step:
            form = json.dumps(step["form"])
            fields = tuple(element_with_id(field) for field in step.get("set", {}))
            browser.await_elements(element_with_id(step["form"]), *fields)
            browser.evaluate(FILL % json.dumps(step.get("set", {})))
            browser.load_after("document.getElementById(%s).requestSubmit()" % form, browser.evaluate(ACTION % form))
        elif "click" in step:
            browser.load_after("document.querySelector(%s).click()" % json.dumps(step["click"]), uses=(step["click"],))
        for label, script in step.get("check", {}).items():
            checks[label] = browser.evaluate(script)
        browser.keep(name)
        shutil.copyfile(params_file, os.path.join(out_dir, name + ".params"))
    return checks


def main():
    base, params_file, plan_file, out_dir = sys.argv[1:5]
    os.makedirs(out_dir, exist_ok=True)
    with open(plan_file) as f:
        plan = json.load(f)
    browser = Browser(out_dir)
    status = 0
    checks = {}
    try:
        checks = run(browser, base, params_file, plan, out_dir)
    except Exception as failure:
        print("browser step failed: %s" % failure, file=sys.stderr)
        status = 1
    finally:
        with open(os.path.join(out_dir, "console-errors.txt"), "w") as f:
            f.write("".join(e + "\n" for e in browser.errors))
        with open(os.path.join(out_dir, "checks.json"), "w") as f:
            json.dump(checks, f)
        browser.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
