#!/usr/bin/python3
"""Opens a page of another site in headless Chromium (the browser of webui_browser.py) and waits until that page
has sent the browser on to TARGET_PREFIX (its auto-submitted form), then keeps what the browser shows as
"after.html".

    xsite_browser.py PAGE_URL TARGET_PREFIX OUT_DIR

Exit status 0 when the browser got there, 1 otherwise, with the reason on standard error.
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_browser import Browser  # noqa: E402


def main():
    page_url, target, out_dir = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    browser = Browser(out_dir)
    status = 1
    try:
        browser.open(page_url)
        deadline = time.time() + 15
        while time.time() < deadline:
            href = browser.evaluate("document.readyState === 'complete' ? document.location.href : ''") or ""
            if href.startswith(target):
                status = 0
                break
            time.sleep(0.2)
        if status:
            print("the page never went on to %s" % target, file=sys.stderr)
        browser.keep("after")
    except Exception as failure:
        print("browser step failed: %s" % failure, file=sys.stderr)
        status = 1
    finally:
        browser.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
