#!/usr/bin/python3
"""The device view in a real browser.

Makes a database (dashboard_fixture), serves it with `zelvo-analytics dashboard`, and drives
headless chromium over the DevTools protocol: the page loads without a console error or
exception, its numbers are the database's (the consent history's rows, the retention limits
the service recorded, the write state its lock file names among them), each chart is drawn
in its series' colours across the plot, a picked range shows that range's records, the
hostile record is text, and requests without the token are refused. Saves screenshots (--screenshots DIR; docs/dashboard.md shows
the ones in docs/images).

Runs under Debian's /usr/bin/python3 with python3-websocket (scripts/deps native).
"""
import argparse
import fcntl
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import DevTools, check_charts, check_token, fail, read_url  # noqa: E402

HOSTILE_RECORD_TEXT = "<script>window.pwned=2</script>"
# What the test's stand-in for the service says in the lock file (daemon/store/database_lock.h).
WRITE_STATE = "cannot write (the disk is full) since 2027-01-07T23:10:00Z"


def hold_lock(db_path):
    """Holds the database's lock as a service would, its record naming this process, a
    version and WRITE_STATE; the open file (closing it lets the lock go)."""
    lock = open(db_path + ".lock", "w+b")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    lock.write(("%d 9.9.9\n%s\n" % (os.getpid(), WRITE_STATE)).encode().ljust(512, b" "))
    lock.flush()
    return lock


def sql_counts(db_path):
    db = sqlite3.connect("file:%s?mode=ro" % db_path, uri=True)
    q = lambda sql, *args: db.execute(sql, args).fetchall()
    counts = {
        "events": q("SELECT COUNT(*) FROM events")[0][0],
        "applications": q("SELECT COUNT(*) FROM applications")[0][0],
        "classes": q("SELECT COUNT(*) FROM data_classes")[0][0],
        "sessions": q("SELECT COUNT(*) FROM sessions")[0][0],
        "outbox": q("SELECT COUNT(*) FROM events WHERE id > "
                    "(SELECT forwarded_up_to FROM forward_state)")[0][0],
        "per_class": sorted(q(
            "SELECT a.name, d.class_id, d.version, COUNT(e.id) FROM data_classes d "
            "JOIN applications a ON a.id = d.app_id LEFT JOIN events e ON e.data_class_id = d.id "
            "GROUP BY d.id")),
        "consent": list(q("SELECT marketing, support, product_enhancement, timestamp "
                          "FROM consent")[0]),
        # As the page's history table shows them, newest first.
        "history": [list(r) for r in q(
            "SELECT timestamp, marketing, support, product_enhancement, consent_source, "
            "received_at FROM consent_history ORDER BY id DESC")],
        "changes": q("SELECT COUNT(*) FROM consent_history")[0][0],
        "settings": {name: (value, source) for name, value, source in q(
            "SELECT name, value, source FROM settings")},
        # The size the bound counts: a database that vacuums incrementally, its pages.
        "bound_bytes": q("SELECT page_count * page_size FROM pragma_page_count, pragma_page_size, "
                         "pragma_auto_vacuum WHERE auto_vacuum = 2")[0][0],
    }
    counts["day"] = q("SELECT COUNT(*) FROM events WHERE received_at >= '2027-01-03T00:00:00Z' "
                      "AND received_at < '2027-01-04T00:00:00Z'")[0][0]
    db.close()
    return counts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cli", required=True)
    parser.add_argument("--fixture", required=True)
    parser.add_argument("--screenshots", help="where to save the screenshots")
    parser.add_argument("--records", type=int, default=100000)
    args = parser.parse_args()
    if not shutil.which("chromium"):
        fail("chromium is not installed (scripts/deps native)")

    workdir = tempfile.mkdtemp(prefix="zelvo-dashboard-")
    shots = args.screenshots or os.path.join(workdir, "screenshots")
    os.makedirs(shots, exist_ok=True)
    view = browser = lock = None
    try:
        db_path = os.path.join(workdir, "analytics.db")
        started = time.time()
        subprocess.run([args.fixture, db_path, str(args.records)], check=True)
        print("database of %d records made in %.2f s" % (args.records, time.time() - started))
        expected = sql_counts(db_path)
        lock = hold_lock(db_path)

        view = subprocess.Popen([args.cli, "dashboard", "--db", db_path],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        url, base, token = read_url(view)
        # Without the token, or with another, nothing is served: the page, its files, the data.
        check_token(base, token, ["/", "/device.js", "/api/overview", "/api/latest",
                                  "/api/series?from=0"])

        browser = DevTools(workdir)
        started = time.time()
        browser.call("Page.navigate", url=url)
        browser.wait_for("document.body && document.body.dataset.ready === 'true'", "ready")
        print("page ready in %.2f s" % (time.time() - started))

        page = browser.evaluate(r"""(() => {
          const count = (id) => Number(document.querySelector("#" + id + " .value").dataset.count);
          const rows = [...document.querySelectorAll("#classes-table tbody tr")].map((tr) =>
            [tr.cells[0].textContent, tr.cells[1].textContent, tr.cells[3].textContent,
             Number(tr.dataset.events)]);
          return {
            error: document.getElementById("error").hidden ? "" : document.getElementById("error").textContent,
            events: count("total-events"), applications: count("total-applications"),
            classes: count("total-classes"), sessions: count("total-sessions"),
            outbox: count("total-outbox"), rows,
            consent: [...document.querySelectorAll("#consent dd")].map((d) => d.textContent),
            history: [...document.querySelectorAll("#consent-history-table tbody tr")].map((tr) =>
              [...tr.cells].map((td) => td.textContent)),
            changes: Number(document.getElementById("consent-history-table").dataset.total),
            storage: Object.fromEntries([...document.querySelectorAll("#storage dt")].map((dt) =>
              [dt.textContent, dt.nextElementSibling.textContent])),
            latest: document.querySelectorAll("#latest-table tbody tr").length,
            latestText: document.getElementById("latest-table").textContent,
            classesText: document.getElementById("classes-table").textContent,
            scripts: document.scripts.length, images: document.images.length,
            bold: document.querySelectorAll("#classes b, #latest b, #charts b").length,
            pwned: window.pwned === undefined ? null : window.pwned,
            charts: View.plots.length,
          };
        })()""")
        if page["error"]:
            fail("the page shows an error: " + page["error"])
        for key in ("events", "applications", "classes", "sessions", "outbox"):
            if page[key] != expected[key]:
                fail("the page shows %s %d, the database holds %d" % (key, page[key], expected[key]))
        # The control character of the hostile version shows as an escape.
        shown = sorted((a, c, v.replace("\\u0007", "\x07"), n) for a, c, v, n in page["rows"])
        wanted = sorted(tuple(r) for r in expected["per_class"])
        if shown != wanted:
            fail("the data classes differ:\n page %s\n database %s" % (shown, wanted))
        if page["consent"][:4] != expected["consent"]:
            fail("consent %s, the database holds %s" % (page["consent"][:4], expected["consent"]))
        # Every change of the consent the database keeps, newest first, as stored.
        if page["changes"] != expected["changes"] or len(page["history"]) != expected["changes"]:
            fail("the page shows %d of %d consent changes, the database holds %d" % (
                len(page["history"]), page["changes"], expected["changes"]))
        if page["history"] != expected["history"]:
            fail("consent history %s, the database holds %s" % (page["history"], expected["history"]))
        # The retention limits the service recorded, the size the bound counts, and what the
        # lock file says of the service.
        storage, settings = page["storage"], expected["settings"]
        wanted_storage = {
            "Bound": "%d MiB (%s); %.1f MiB counted now" % (
                settings["max_db_mb"] + (expected["bound_bytes"] / 1048576,)),
            "Records kept for": "%d days (%s)" % settings["keep_days"],
            "Deleted first": "the oldest records already forwarded",
            "Service": "running (pid %d, version 9.9.9)" % os.getpid(),
            "Writes": WRITE_STATE,
        }
        for label, text in wanted_storage.items():
            if not storage.get(label, "").startswith(text):
                fail("storage: %s is %r, not %r" % (label, storage.get(label), text))
        if page["latest"] != 100:
            fail("the latest table has %d rows, not 100" % page["latest"])

        # The hostile texts are text: no element, script or handler came from them.
        if HOSTILE_RECORD_TEXT not in page["latestText"] or "\\u0007\\u001b[31m" not in page["latestText"]:
            fail("the hostile record is not shown as text")
        if '<img src=x onerror="window.pwned=1">' not in page["classesText"]:
            fail("the hostile application's name is not shown as text")
        if page["scripts"] != 3 or page["images"] != 0 or page["bold"] != 0 or page["pwned"] is not None:
            fail("stored markup became part of the page: %s" % page)

        # Each chart is drawn: its series' colours where their points are, across the plot.
        if page["charts"] != expected["applications"]:
            fail("%d charts for %d applications" % (page["charts"], expected["applications"]))
        check_charts(browser)
        browser.screenshot(os.path.join(shots, "device-view.png"))
        browser.screenshot(os.path.join(shots, "device-view-records.png"), "#latest-table")
        browser.screenshot(os.path.join(shots, "device-view-consent.png"), "#consent-panel")
        browser.screenshot(os.path.join(shots, "device-view-state.png"), "section.columns")

        # A picked range: the third day. The charts hold that day's records and no others.
        started = time.time()
        browser.evaluate(r"""(() => {
          document.getElementById("range-from").value = "2027-01-03T00:00";
          document.getElementById("range-to").value = "2027-01-04T00:00";
          document.getElementById("range-show").click();
        })()""")
        browser.wait_for("document.getElementById('charts').dataset.from === '1798934400'",
                         "the picked range")
        print("range drawn in %.2f s" % (time.time() - started))
        day = browser.evaluate("""View.plots.reduce((sum, { plot }) => sum +
            plot.data.slice(1).reduce((s, ys) => s + ys.reduce((a, b) => a + (b || 0), 0), 0), 0)""")
        if day != expected["day"]:
            fail("the picked day shows %d records, the database holds %d" % (day, expected["day"]))
        browser.screenshot(os.path.join(shots, "device-view-day.png"), "#charts")

        if browser.problems:
            fail("the browser reported:\n  " + "\n  ".join(browser.problems))
        print("device view: %d records, %d charts, screenshots in %s" % (
            expected["events"], page["charts"], shots))
    finally:
        if browser:
            browser.close()
        if view:
            view.terminate()
            view.wait(10)
        if lock:
            lock.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
