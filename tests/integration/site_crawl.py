#!/usr/bin/python3
"""Crawls the appliance's web site in headless Chromium (the browser of webui_browser.py), first as the administrator
logged in through the login page (the session's cookie riding along), then, after switching the login off on its
settings page, without a login. From /start.html every same-site link, form action and frame source found in the
page is opened once (of the links with a query only the first one of each page), then every page of the plan's list
that the crawl did not reach, each with the page it was found on as the referrer. A URL is first fetched from the
page shown; a page answering 200 with HTML is then loaded, to see its console errors, unless a page whose path
differs from its own only in numbers (a port's page) was loaded already, in this or the first login state, or it holds
a settings form in the first login state (its load is the one before its save). No screenshots.

Between the two login states every page of the logged-in crawl that holds a settings form (of the numbered pages of
the ports those of the first and the last port) is opened again and each such form saved as a user who changed
nothing saves it, with a click on its Save button, the settings file compared before and after.

    site_crawl.py BASE_URL PLAN_FILE OUT_DIR USER PASSWORD PARAMS_FILE

The plan (JSON): {"never_open": [paths], "never_open_query_word": word, "rows": [paths], "states": [name of the
logged-in state, name of the state without login]}: a path of never_open, and a link whose query holds the word,
is not opened. "show": {label: path} names pages whose fields are written down as the page shows them before its save
and after it: OUT_DIR/LABEL.before.fields and LABEL.after.fields, a line "id=value" per field ("checked" or
"unchecked" for a box).

Writes OUT_DIR/crawl.tsv, one line per opened URL: the state, the HTTP status (0 when none came), the URL (path
and query), the page it was found on ("-" for a row of the plan not linked from the site), and the console errors
and failed loads of its load joined by " | ". Exit status 0 when the crawl ran, 1 when it could not, with the
reason on standard error.

Writes OUT_DIR/start-devices.tsv, one line per device of the start page's USB list as the user sees it after
following its port's "more" link: the port's row id, "shown" or "hidden", and the device's title.

Writes OUT_DIR/saves.tsv, one line per form saved: the URL, the form (its id, or its number on the page), the path
it posts to, the HTTP status of the answer, the path of the answer shown, what the answer shows as refused or changed and the page
did not show before (empty when nothing), "changed" when the settings file differs after the save (then OUT_DIR/save-LINE.before.params and
save-LINE.after.params hold both, LINE counted from 1) or "same", and the console errors of the save (of the first form
of a page: and of the page's load).
"""
import collections
import json
import os
import re
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webui_browser import Browser  # noqa: E402

# A form saves settings when it posts and its submit button is a Save button (the id starting with "save"); the
# others act rather than save (log in, disconnect, upload, restart, reset, generate a certificate, send or export
# now, clear, search for networks, set the clock, keep the filter, delete the logs) and are never submitted here.
SAVES = "form[method=post i]:has(button[type=submit][id^=save])"

# The status, content type and same-site links (of a page: a[href], area[href], form[action], frame and iframe
# src) of a URL fetched from the page shown, and whether the page holds a settings form.
FETCH = """fetch(%s, {credentials: 'same-origin', referrer: %s}).then(async (r) => {
  const type = r.headers.get('Content-Type') || '';
  const found = [];
  if (r.status !== 200 || !type.startsWith('text/html')) return [r.status, type, found, false];
  const page = new DOMParser().parseFromString(await r.text(), 'text/html');
  const add = (value) => {
    if (value === null) return;
    const url = new URL(value, r.url);
    if (url.origin === location.origin) found.push(url.pathname + url.search);
  };
  page.querySelectorAll('a[href], area[href]').forEach(e => add(e.getAttribute('href')));
  page.querySelectorAll('form[action]').forEach(e => add(e.getAttribute('action')));
  page.querySelectorAll('frame[src], iframe[src]').forEach(e => add(e.getAttribute('src')));
  return [r.status, type, found, page.querySelector(%s) !== null];
}, () => [0, '', [], false])"""

# The settings forms of the page shown: each one's id, or its number among the page's forms.
SETTINGS_FORMS = """Array.from(document.forms).flatMap((f, i) => f.matches(%s) ? [f.id || String(i)] : [])"""

# The form named as SETTINGS_FORMS names it.
FORM = "(document.getElementById(%s) || document.forms[Number(%s)])"

# What the page shown says was refused or changed: a restart's wait page, the notice that settings changed, an
# error element (the refusal "Not saved: ..." among them), or the words "Not saved" anywhere; a list.
REFUSALS = """(function () {
  const found = [];
  if (document.querySelector('main.wait')) found.push('restart wait page: ' + document.body.innerText.trim());
  document.querySelectorAll('#headinfo, #errmsg, .error, [role=alert]').forEach(
      e => found.push((e.id || e.className) + ': ' + e.textContent.trim()));
  const text = document.body ? document.body.innerText : '';
  if (text.includes('Not saved') && !found.some(f => f.includes('Not saved'))) found.push('Not saved');
  return found.map(f => f.replace(/[\\t\\n]+/g, ' '));
})()"""

# The devices of the start page's USB list as a user sees them, each port's "more" link followed first: one line per
# device, its port, "shown" or "hidden" and its title.
START_DEVICES = """Array.from(document.querySelectorAll('#usblist tbody tr')).flatMap(row => {
  const more = row.querySelector('p.more a');
  if (more) more.click();
  return Array.from(row.querySelectorAll('li[title]')).map(li => row.id + '\\t' +
    (getComputedStyle(li).display === 'none' ? 'hidden' : 'shown') + '\\t' + li.title);
}).join('\\n') + '\\n'"""

# The fields of the page shown as a user sees them.
FIELDS = """Array.from(document.querySelectorAll('input[id], select[id], textarea[id]')).map(e => e.id + '=' +
  (e.type === 'checkbox' || e.type === 'radio' ? (e.checked ? 'checked' : 'unchecked') : e.value)).join('\\n') + '\\n'"""


class Crawler:
    def __init__(self, browser, base, plan):
        self.browser = browser
        self.base = base
        self.never_open = set(plan["never_open"])
        self.query_word = plan["never_open_query_word"]
        self.lines = []
        # The pages holding a settings form, by path, each with the URL it was opened by, in the order found.
        self.settings_pages = {}
        self.saves = []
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
            "expression": FETCH % (json.dumps(self.base + uri), json.dumps(referrer), json.dumps(SAVES)),
            "awaitPromise": True, "returnByValue": True}, session=True)
        return result.get("result", {}).get("value") or [0, "", [], False]

    # Opens uri as the page it was found on would (a row of the plan as the start page's navigation), and notes
    # what it answered; the links of the page when it is one.
    def visit(self, uri, found_on):
        path, _, query = uri.partition("?")
        if query:
            self.queried.add(path)
        referrer = self.base + (found_on if found_on != "-" else "/start.html")
        status, content_type, links, settings = self.fetch(uri, referrer)
        if settings:
            self.settings_pages.setdefault(path, uri)
        errors = []
        template = template_of(path)
        # A page with a settings form is loaded when its forms are saved, and its load judged there.
        if (status == 200 and content_type.startswith("text/html") and template not in self.loaded and
                not (settings and self.saves_follow)):
            self.loaded.add(template)
            errors_before = len(self.browser.errors)
            status = self.browser.open_document(self.base + uri, referrer)
            # A round trip after the load: what the page logged while loading has arrived.
            self.browser.evaluate("0")
            errors = [e.replace("\t", " ").replace("\n", " ") for e in self.browser.errors[errors_before:]]
        self.opened[uri] = True
        self.lines.append("%s\t%d\t%s\t%s\t%s\n" % (self.state, status, uri, found_on, " | ".join(errors)))
        return links

    # The whole site in one login state, the start page shown first; saves_follow: the pages holding a settings form
    # are loaded only by save_unchanged, after the crawl.
    def crawl(self, state, rows, saves_follow=False):
        self.state = state
        self.saves_follow = saves_follow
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

    # Every settings form of the pages found, each saved unchanged on a freshly opened page: the settings file must
    # stay as it was and the answer show nothing refused.
    def save_unchanged(self, params_file, show, out_dir):
        shown = {path: label for label, path in show.items()}
        # The pages of the ports share one template and handler, the port's number aside: the first and the last
        # port's pages stand for the others, which would make a model with many ports slow to check.
        ports = collections.defaultdict(list)
        for path in self.settings_pages:
            ports[template_of(path)].append(path)
        skipped = {path for paths in ports.values() for path in paths[1:-1]}
        for path, uri in self.settings_pages.items():
            if path in skipped:
                continue
            # The console errors of the page's load are the first save's.
            errors_before = len(self.browser.errors)
            self.browser.open(self.base + uri)
            self.loaded.add(template_of(path))
            for number, form in enumerate(self.browser.evaluate(SETTINGS_FORMS % json.dumps(SAVES))):
                if number:
                    errors_before = len(self.browser.errors)
                    self.browser.open(self.base + uri)
                self.save_form(uri, form, params_file, shown.get(path), out_dir, errors_before)

    def save_form(self, uri, form, params_file, label, out_dir, errors_before):
        if label:
            self.write_fields(os.path.join(out_dir, label + ".before.fields"))
        with open(params_file, "rb") as f:
            before = f.read()
        # A notice the page showed before the save (the filter's safety run) is not the save's.
        shown_before = self.browser.evaluate(REFUSALS)
        self.browser.document_status = 0
        found = FORM % (json.dumps(form), json.dumps(form))
        # getAttribute: the form's "action" property is its field named "action" where it has one.
        action = self.browser.evaluate("new URL(%s.getAttribute('action') || '', location.href).pathname" % found)
        # The answer is judged by what it shows, wherever it is.
        self.browser.load_after("%s.querySelector('button[type=submit][id^=save]').click()" % found)
        with open(params_file, "rb") as f:
            after = f.read()
        refused = " | ".join(f for f in self.browser.evaluate(REFUSALS) if f not in shown_before)
        errors = [e.replace("\t", " ").replace("\n", " ") for e in self.browser.errors[errors_before:]]
        self.saves.append((uri, form, action, self.browser.document_status, path_shown(self.browser), refused,
                           "same" if after == before else "changed", " | ".join(errors)))
        if after != before:
            for name, content in (("before", before), ("after", after)):
                with open(os.path.join(out_dir, "save-%d.%s.params" % (len(self.saves), name)), "wb") as f:
                    f.write(content)
        if label:
            self.write_fields(os.path.join(out_dir, label + ".after.fields"))

    def write_fields(self, path):
        with open(path, "w") as f:
            f.write(self.browser.evaluate(FIELDS))

    def write(self, path):
        with open(path, "w") as f:
            f.writelines(self.lines)

    def write_saves(self, path):
        with open(path, "w") as f:
            f.writelines("%s\t%s\t%s\t%d\t%s\t%s\t%s\t%s\n" % save for save in self.saves)


# The path of a page with its numbers replaced by N: the ports' pages share one.
def template_of(path):
    return re.sub("[0-9]+", "N", path)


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
                       "document.getElementById('settings').requestSubmit()", "/security/http.html",
                       uses=("#sessKeys", "#settings"))
    browser.call("Network.clearBrowserCookies", session=True)
    browser.open(base + "/start.html", address=None)
    if path_shown(browser) != "/start.html":
        raise RuntimeError("the login stayed on")


def main():
    base, plan_file, out_dir, user, password, params_file = sys.argv[1:7]
    os.makedirs(out_dir, exist_ok=True)
    with open(plan_file) as f:
        plan = json.load(f)
    browser = Browser(out_dir)
    crawler = Crawler(browser, base, plan)
    logged_in, login_off = plan["states"]
    status = 0
    try:
        log_in(browser, base, user, password)
        crawler.crawl(logged_in, plan["rows"], saves_follow=True)
        browser.open(base + "/start.html")
        with open(os.path.join(out_dir, "start-devices.tsv"), "w") as f:
            f.write(browser.evaluate(START_DEVICES))
        started = time.monotonic()
        crawler.save_unchanged(params_file, plan.get("show", {}), out_dir)
        print("saved %d forms in %.1f s" % (len(crawler.saves), time.monotonic() - started))
        log_in_off(browser, base)
        crawler.crawl(login_off, plan["rows"])
    except Exception as failure:
        print("crawl failed: %s" % failure, file=sys.stderr)
        status = 1
    finally:
        crawler.write(os.path.join(out_dir, "crawl.tsv"))
        crawler.write_saves(os.path.join(out_dir, "saves.tsv"))
        browser.close()
    return status


if __name__ == "__main__":
    sys.exit(main())
