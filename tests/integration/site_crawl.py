#!/usr/bin/python3
"""Crawls the appliance's web site in headless Chromium (the browser of webui_browser.py): from /start.html every
same-site link, form action and frame source found in the DOM is opened once (of the links with a query only the
first one of each page), then every page of the plan's list that the crawl did not reach, each with the page it
was found on as the referrer. No screenshots: the crawl only records what each load answered.

    site_crawl.py BASE_URL PLAN_FILE OUT_DIR [USER PASSWORD]

With USER and PASSWORD the crawl first logs in on the login page; the session's cookie then rides along.
The plan (JSON): {"never_open": [paths], "never_open_query_word": word, "rows": [paths]}: a path of never_open,
and a link whose query holds the word, is not opened.

Writes OUT_DIR/crawl.tsv, one line per opened URL: the main document's HTTP status (0 when none came), the URL
(path and query), the page it was found on ("-" for a row of the plan not linked from the site), and the console
errors and failed loads of that load joined by " | ". Exit status 0 when the crawl ran, 1 when it could not,
with the reason on standard error.
"""
import collections
import json
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_browser import Browser  # noqa: E402

LINKS = """(() => {
  if (document.contentType !== 'text/html') return [];
  const found = [];
  const add = (value) => {
    if (value === null) return;
    const url = new URL(value, document.baseURI);
    if (url.origin === location.origin) found.push(url.pathname + url.search);
  };
  document.querySelectorAll('a[href], area[href]').forEach(e => add(e.getAttribute('href')));
  document.querySelectorAll('form[action]').forEach(e => add(e.getAttribute('action')));
  document.querySelectorAll('frame[src], iframe[src]').forEach(e => add(e.getAttribute('src')));
  return found;
})()"""


class Crawler:
    def __init__(self, browser, base, plan):
        self.browser = browser
        self.base = base
        self.never_open = set(plan["never_open"])
        self.query_word = plan["never_open_query_word"]
        self.opened = {}
        self.queried = set()

    def may_open(self, uri):
        path, _, query = uri.partition("?")
        if path in self.never_open or self.query_word in query:
            return False
        # The file viewer links every file of the device: one of its queries shows the page.
        return not query or path not in self.queried

    # Opens uri as the page it was found on would (a row of the plan as the start page's navigation), and notes
    # what its load answered; the links of the page when it is one.
    def visit(self, uri, found_on):
        path, _, query = uri.partition("?")
        if query:
            self.queried.add(path)
        errors_before = len(self.browser.errors)
        referrer = self.base + (found_on if found_on != "-" else "/start.html")
        status = self.browser.open_document(self.base + uri, referrer)
        # A round trip after the load: what the page logged while loading has arrived.
        links = self.browser.evaluate(LINKS) if status == 200 else []
        errors = [e.replace("\t", " ").replace("\n", " ") for e in self.browser.errors[errors_before:]]
        self.opened[uri] = (status, found_on, errors)
        return links or []

    def crawl(self, start):
        queue = collections.deque([(start, "-")])
        while queue:
            uri, found_on = queue.popleft()
            if uri in self.opened or not self.may_open(uri):
                continue
            for link in self.visit(uri, found_on):
                if link not in self.opened:
                    queue.append((link, uri))

    def write(self, path):
        with open(path, "w") as f:
            for uri, (status, found_on, errors) in self.opened.items():
                f.write("%d\t%s\t%s\t%s\n" % (status, uri, found_on, " | ".join(errors)))


def log_in(browser, base, user, password):
    browser.open(base + "/index.html")
    browser.load_after("document.getElementById('name').value = %s;"
                       "document.getElementById('pwd').value = %s;"
                       "document.getElementById('login').click()" % (json.dumps(user), json.dumps(password)))
    where = urllib.parse.urlparse(browser.evaluate("document.location.href")).path
    if where == "/index.html":
        raise RuntimeError("the login page did not let %s in" % user)


def main():
    base, plan_file, out_dir = sys.argv[1:4]
    os.makedirs(out_dir, exist_ok=True)
    with open(plan_file) as f:
        plan = json.load(f)
    browser = Browser(out_dir)
    crawler = Crawler(browser, base, plan)
    status = 0
    try:
        if len(sys.argv) > 5:
            log_in(browser, base, sys.argv[4], sys.argv[5])
        crawler.crawl("/start.html")
        for row in plan["rows"]:
            if row not in crawler.opened and crawler.may_open(row):
                crawler.visit(row, "-")
    except Exception as failure:
        print("crawl failed: %s" % failure, file=sys.stderr)
        status = 1
    finally:
        crawler.write(os.path.join(out_dir, "crawl.tsv"))
        browser.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
