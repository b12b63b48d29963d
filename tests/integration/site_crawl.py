#!/usr/bin/python3
"""Crawls the appliance's web site in headless Chromium (the browser of webui_browser.py), first as the administrator
logged in through the login page (the session's cookie riding along), then, after switching the login off on its
settings page, without a login. From /start.html every same-site link, form action and frame source found in the
page is opened once (of the links with a query only the first one of each page), then every page of the plan's list
that the crawl did not reach, each with the page it was found on as the referrer. A URL is first fetched from the
page shown; a page answering 200 with HTML is then loaded, to see its console errors, unless a page whose path
differs from its own only in numbers (a port's page) was loaded already, in this or the first login state. No
screenshots.

    site_crawl.py BASE_URL PLAN_FILE OUT_DIR USER PASSWORD

The plan (JSON): {"never_open": [paths], "never_open_query_word": word, "rows": [paths], "states": [name of the
logged-in state, name of the state without login]}: a path of never_open, and a link whose query holds the word,
is not opened.

Writes OUT_DIR/crawl.tsv, one line per opened URL: the state, the HTTP status (0 when none came), the URL (path
and query), the page it was found on ("-" for a row of the plan not linked from the site), and the console errors
and failed loads of its load joined by " | ". Exit status 0 when the crawl ran, 1 when it could not, with the
reason on standard error.
"""
import collections
import json
import os
import re
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_browser import Browser  # noqa: E402

# The status, content type and same-site links (of a page: a[href], area[href], form[action], frame and iframe
# src) of a URL fetched from the page shown.
FETCH = """fetch(%s, {credentials: 'same-origin', referrer: %s}).then(async (r) => {
  const type = r.headers.get('Content-Type') || '';
  const found = [];
  if (r.status !== 200 || !type.startsWith('text/html')) return [r.status, type, found];
  const page = new DOMParser().parseFromString(await r.text(), 'text/html');
  const add = (value) => {
    if (value === null) return;
    const url = new URL(value, r.url);
    if (url.origin === location.origin) found.push(url.pathname + url.search);
  };
  page.querySelectorAll('a[href], area[href]').forEach(e => add(e.getAttribute('href')));
  page.querySelectorAll('form[action]').forEach(e => add(e.getAttribute('action')));
  page.querySelectorAll('frame[src], iframe[src]').forEach(e => add(e.getAttribute('src')));
  return [r.status, type, found];
}, () => [0, '', []])"""


class Crawler:
    def __init__(self, browser, base, plan):
        self.browser = browser
        self.base = base
        self.never_open = set(plan["never_open"])
        self.query_word = plan["never_open_query_word"]
        self.lines = []
        # The pages loaded so far, their numbers replaced by N; the second login state loads only what the first
        # did not: a template's scripts and styles do not change with the login.
        self.loaded = set()

    def may_open(self, uri):
        path, _, query = uri.partition("?")
        if path in self.never_open or self.query_word in query:
            return False
        # The file viewer links every file of the device: one of its queries shows the page.
        return not query or path not in self.queried

    # What uri answers fetched from the page shown, as found_on would ask for it.
    def fetch(self, uri, referrer):
        result = self.browser.call("Runtime.evaluate", {
            "expression": FETCH % (json.dumps(self.base + uri), json.dumps(referrer)),
            "awaitPromise": True, "returnByValue": True}, session=True)
        return result.get("result", {}).get("value") or [0, "", []]

    # Opens uri as the page it was found on would (a row of the plan as the start page's navigation), and notes
    # what it answered; the links of the page when it is one.
    def visit(self, uri, found_on):
        path, _, query = uri.partition("?")
        if query:
            self.queried.add(path)
        referrer = self.base + (found_on if found_on != "-" else "/start.html")
        status, content_type, links = self.fetch(uri, referrer)
        errors = []
        template = re.sub("[0-9]+", "N", path)
        if status == 200 and content_type.startswith("text/html") and template not in self.loaded:
            self.loaded.add(template)
            errors_before = len(self.browser.errors)
            status = self.browser.open_document(self.base + uri, referrer)
            # A round trip after the load: what the page logged while loading has arrived.
            self.browser.evaluate("0")
            errors = [e.replace("\t", " ").replace("\n", " ") for e in self.browser.errors[errors_before:]]
        self.opened[uri] = True
        self.lines.append("%s\t%d\t%s\t%s\t%s\n" % (self.state, status, uri, found_on, " | ".join(errors)))
        return links

    # The whole site in one login state, the start page shown first.
    def crawl(self, state, rows):
        self.state = state
        self.opened = {}
        self.queried = set()
        self.browser.open(self.base + "/start.html")
        queue = collections.deque([("/start.html", "-")])
        while queue:
            uri, found_on = queue.popleft()
            if uri in self.opened or not self.may_open(uri):
                continue
            for link in self.visit(uri, found_on):
                if link not in self.opened:
                    queue.append((link, uri))
        for row in rows:
            if row not in self.opened and self.may_open(row):
                self.visit(row, "-")

    def write(self, path):
        with open(path, "w") as f:
            f.writelines(self.lines)


def path_shown(browser):
    return urllib.parse.urlparse(browser.evaluate("document.location.href")).path


def log_in(browser, base, user, password):
    browser.log_in(base, user, password)
    if path_shown(browser) == "/index.html":
        raise RuntimeError("the login page did not let %s in" % user)


# Switches the login off on its settings page and forgets the session: the pages then open without one.
def log_in_off(browser, base):
    browser.open(base + "/security/http.html")
    browser.load_after("document.getElementById('sessKeys').checked = false;"
                       "document.getElementById('settings').requestSubmit()")
    browser.call("Network.clearBrowserCookies", session=True)
    browser.open(base + "/start.html")
    if path_shown(browser) != "/start.html":
        raise RuntimeError("the login stayed on")


def main():
    base, plan_file, out_dir, user, password = sys.argv[1:6]
    os.makedirs(out_dir, exist_ok=True)
    with open(plan_file) as f:
        plan = json.load(f)
    browser = Browser(out_dir)
    crawler = Crawler(browser, base, plan)
    logged_in, login_off = plan["states"]
    status = 0
    try:
        log_in(browser, base, user, password)
        crawler.crawl(logged_in, plan["rows"])
        log_in_off(browser, base)
        crawler.crawl(login_off, plan["rows"])
    except Exception as failure:
        print("crawl failed: %s" % failure, file=sys.stderr)
        status = 1
    finally:
        crawler.write(os.path.join(out_dir, "crawl.tsv"))
        browser.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
