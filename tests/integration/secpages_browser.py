#!/usr/bin/python3
"""Drives headless Chromium over HTTPS through the appliance's security and certificate pages: login, the TLS
page and its details, the login settings with the session counters, a self-signed certificate made on the form
(the wait page, then the certificate shown), the certificate overview. Every step leaves the page's HTML and a
screenshot in the output folder; console errors go to "console-errors.txt".

    secpages_browser.py BASE_URL USER PASSWORD COMMON_NAME OUT_DIR

Prints one JSON object with what the pages showed; exit status 1 when a step failed.
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_browser import LOG_IN, LOG_IN_USES, Browser  # noqa: E402


def text_of(browser, element_id):
    return browser.evaluate("(document.getElementById(%s) || {textContent: null}).textContent" % json.dumps(element_id))


def main():
    base, user, password, common_name, out_dir = sys.argv[1:6]
    os.makedirs(out_dir, exist_ok=True)
    # The appliance's certificate is its own: the browser is told to take it as it is.
    browser = Browser(out_dir, ("--ignore-certificate-errors",))
    seen = {}
    try:
        browser.open(base + "/index.html")
        browser.load_after(LOG_IN % (json.dumps(user), json.dumps(password)), "/start.html", uses=LOG_IN_USES)
        browser.keep("1-start")
        browser.load_after("document.querySelector('a[href=\"/security/ssl.html\"]').click()", "/security/ssl.html",
                           uses=('a[href="/security/ssl.html"]',))
        browser.keep("2-ssl")
        seen["cipher"] = text_of(browser, "cipherinfo")
        browser.load_after("document.getElementById('details').click()", "/security/details.html", uses=("#details",))
        browser.keep("3-details")
        seen["library"] = text_of(browser, "libversion")
        seen["cipherRows"] = browser.evaluate("Array.from(document.querySelectorAll('#ciphers tr'))"
                                              ".map(r => r.children.length)")
        browser.open(base + "/security/http.html")
        browser.keep("4-http")
        seen["adminSessions"] = text_of(browser, "admsess")
        seen["usedSessions"] = text_of(browser, "usedsess")
        browser.open(base + "/security/sscert.html")
        browser.keep("5-sscert")
        browser.load_after("document.getElementById('cn').value = %s;"
                           "document.getElementById('RSAbits').value = '1024';"
                           "document.getElementById('generate').click()" % json.dumps(common_name),
                           "/security/certgen.cgi", uses=("#cn", "#RSAbits", "#generate"))
        browser.keep("6-wait")
        seen["waitMessage"] = text_of(browser, "message")
        # The wait page goes on by itself to the generation page, which shows the certificate once it is made.
        browser.await_elements("#f_cn")
        browser.keep("7-showcert")
        seen["shownCn"] = text_of(browser, "f_cn")
        browser.open(base + "/security/certificate.html", elements=("#own td",))
        browser.keep("8-certificates")
        seen["ownState"] = browser.evaluate("document.querySelector('#own td').textContent")
        seen["ownActions"] = browser.evaluate("document.querySelector('#own td:last-child').textContent")
    except Exception as failure:
        print("browser step failed: %s" % failure, file=sys.stderr)
        return 1
    finally:
        with open(os.path.join(out_dir, "console-errors.txt"), "w") as f:
            f.write("".join(e + "\n" for e in browser.errors))
        browser.close()
    print(json.dumps(seen))
    return 0


if __name__ == "__main__":
    sys.exit(main())
