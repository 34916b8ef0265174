#!/usr/bin/python3
"""The fleet view in a real browser (run by fleet_view_test.sh, which starts the view).

The page loads without a console error or exception, its totals, its per-day counts and each
machine's lag are PostgreSQL's, each chart is drawn in its series' colours, the hostile
application is text, and requests without the token are refused. Saves screenshots
(--screenshots DIR).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import DevTools, check_charts, check_token, fail  # noqa: E402


def sql(conninfo, query):
    out = subprocess.run(["psql", conninfo, "-XAtq", "-F", "\t", "-c", query], check=True,
                         capture_output=True, text=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--postgres", required=True)
    parser.add_argument("--owner", required=True, help="a role that may add records")
    parser.add_argument("--screenshots")
    args = parser.parse_args()
    base, token = args.url.split("/?token=")
    check_token(base, token, ["/", "/fleet.js", "/api/overview", "/api/daily?days=3"])

    pg = args.postgres
    totals = [int(v) for v in sql(pg, "SELECT (SELECT count(*) FROM machines), "
                                      "(SELECT count(*) FROM applications), "
                                      "(SELECT count(*) FROM data_classes)")[0]]
    daily_sql = ("SELECT to_char(date_trunc('day', e.stored_at AT TIME ZONE 'UTC'), 'YYYY-MM-DD'), "
            "a.name, d.class_id, d.version, count(*) FROM events e "
            "JOIN data_classes d ON d.id = e.data_class_id "
            "JOIN applications a ON a.id = d.application_id "
            "WHERE e.stored_at >= date_trunc('day', now() AT TIME ZONE 'UTC') - interval '13 days' "
            "GROUP BY 1, 2, 3, 4")
    daily = sorted((d, a, c, v, int(n)) for d, a, c, v, n in sql(pg, daily_sql))
    newest = dict((m, (f, int(s))) for m, f, s in sql(
        pg, "SELECT m.machine_id, to_char(max(e.received_at), 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), "
            "extract(epoch FROM max(e.received_at) - max(e.stored_at))::bigint "
            "FROM events e JOIN sessions s ON s.id = e.session_id "
            "JOIN machines m ON m.id = s.machine_id GROUP BY 1"))

    # Consent per purpose by each machine's newest change (that of its latest database, then of
    # the highest number), counted here without the collector's view.
    newest_consent = ("(SELECT DISTINCT ON (machine_id) * FROM consent_changes "
                      "ORDER BY machine_id, database_started_at DESC, change_number DESC) n")
    consent = {(p, s): int(n) for p, s, n in sql(
        pg, "SELECT v.p, v.s, count(*) FROM " + newest_consent + ", LATERAL (VALUES "
            "('marketing', n.marketing), ('support', n.support), "
            "('product_enhancement', n.product_enhancement)) v(p, s) GROUP BY 1, 2")}
    consent_apps = sorted((a, int(n)) for a, n in sql(
        pg, "SELECT application, count(*) FROM " + newest_consent + " GROUP BY 1"))
    if not consent_apps or consent.get(("marketing", "Rejected"), 0) == 0:
        fail("the fixture holds no consent to show")

    workdir = tempfile.mkdtemp(prefix="zelvo-fleet-view-")
    browser = None
    try:
        browser = DevTools(workdir)
        started = time.time()
        browser.call("Page.navigate", url=args.url)
        browser.wait_for("document.body && document.body.dataset.ready === 'true'", "ready")
        print("fleet page ready in %.2f s" % (time.time() - started))
        page = browser.evaluate(r"""(() => {
          const count = (id) => Number(document.querySelector("#" + id + " .value").dataset.count);
          const cells = (sel) => [...document.querySelectorAll(sel + " tbody tr")].map((tr) =>
              [...tr.cells].map((td) => td.textContent).concat([tr.dataset.events]));
          return {
            error: document.getElementById("error").hidden ? "" : document.getElementById("error").textContent,
            totals: [count("total-machines"), count("total-applications"), count("total-classes")],
            daily: cells("#daily-table"), machines: cells("#machines-table"),
            consent: [...document.querySelectorAll("#consent-table tbody tr")].map((tr) =>
                [tr.dataset.purpose, ...[...tr.querySelectorAll("[data-count]")].map((c) => Number(c.dataset.count))]),
            consentApps: [...document.querySelectorAll("#consent-applications-table tbody tr")].map((tr) =>
                [tr.cells[0].textContent, Number(tr.cells[1].querySelector("[data-count]").dataset.count)]),
            health: document.getElementById("health").textContent,
            text: document.body.textContent,
            scripts: document.scripts.length, images: document.images.length,
            bold: document.querySelectorAll("main b, section b").length,
            pwned: window.pwned === undefined ? null : window.pwned,
          };
        })()""")
        if page["error"]:
            fail("the page shows an error: " + page["error"])
        if page["totals"] != totals:
            fail("totals %s, the database holds %s" % (page["totals"], totals))
        shown = sorted((d, a, c, v, int(n)) for d, a, c, v, _, n in page["daily"])
        if shown != daily:
            fail("the per-day counts differ:\n page %s\n database %s" % (shown[:5], daily[:5]))
        # Each machine's newest filed record and its lag (filed less stored) are the table's.
        machines = dict((row[0], (row[3], row[4])) for row in page["machines"])
        for machine, (filed, seconds) in newest.items():
            want = (filed, "%d s" % seconds if seconds < 120 else "%d min" % (seconds // 60))
            if machines.get(machine) != want:
                fail("machine %s shows %r, the database %r" % (machine, machines.get(machine), want))
        want = [[p] + [consent.get((p, s), 0) for s in ("Accepted", "Rejected", "Unknown")]
                for p in ("marketing", "support", "product_enhancement")]
        if page["consent"] != want:
            fail("consent per purpose %s, the database %s" % (page["consent"], want))
        if sorted(tuple(a) for a in page["consentApps"]) != consent_apps:
            fail("consent by application %s, the database %s" % (page["consentApps"], consent_apps))
        if "unreachable" not in page["health"]:
            fail("the unserved collector is not shown as unreachable: " + page["health"])
        if '<img src=x onerror="window.pwned=1">' not in page["text"] or "<b>Bold</b>" not in page["text"]:
            fail("the hostile application is not shown as text")
        if page["scripts"] != 3 or page["images"] != 0 or page["bold"] != 0 or page["pwned"] is not None:
            fail("stored markup became part of the page: %s" % {k: page[k] for k in ("scripts", "images", "bold", "pwned")})
        # The counts the view keeps (once its first count is done) are the table's too, and stay
        # so as records arrive: today's, and late ones stored days ago.
        def kept_daily():
            with urllib.request.urlopen(base + "/api/daily?days=14&token=" + token, timeout=30) as r:
                body = json.load(r)
            return body["source"], sorted((r["day"], r["application"], r["data_class"],
                                           r["version"], r["events"]) for r in body["rows"])
        deadline = time.time() + 30
        while kept_daily()[0] != "kept":
            if time.time() > deadline:
                fail("the view did not finish counting the filed records")
            time.sleep(0.1)
        # The view settles one second behind (--settle-seconds 1): the first arrival is counted
        # as recent, then settled into the kept counts, and so on; none counted twice or lost.
        for arrival in range(4):
            source, kept = kept_daily()
            if kept != daily:
                fail("arrival %d: the kept per-day counts differ:\n view %s\n database %s" % (
                    arrival, kept[:5], daily[:5]))
            if arrival == 3:
                break
            time.sleep(1.2 * (arrival % 2))
            sql(args.owner, "INSERT INTO events(session_id, record_number, data_class_id, event_time, "
                "record, stored_at, stream_sequence) SELECT s.id, 1000000 + %d * 1000 + i, d.id, '', "
                "'{}', now() - interval '1 day' * (i %% 10), 0 FROM generate_series(1, 500) i, "
                "(SELECT min(id) AS id FROM sessions) s, (SELECT min(id) AS id FROM data_classes) d"
                % arrival)
            daily = sorted((d, a, c, v, int(n)) for d, a, c, v, n in sql(pg, daily_sql))
        charts = check_charts(browser)
        if charts != totals[1]:
            fail("%d charts for %d applications" % (charts, totals[1]))
        if args.screenshots:
            os.makedirs(args.screenshots, exist_ok=True)
            browser.screenshot(os.path.join(args.screenshots, "fleet-view.png"))
            browser.screenshot(os.path.join(args.screenshots, "fleet-view-machines.png"),
                               "#machines-table")
            browser.screenshot(os.path.join(args.screenshots, "fleet-view-consent.png"),
                               "#consent-section")
        if browser.problems:
            fail("the browser reported:\n  " + "\n  ".join(browser.problems))
        print("fleet view: %d machines, %d day rows, %d charts, consent of %d machines" % (
            totals[0], len(daily), charts, sum(n for _, n in consent_apps)))
    finally:
        if browser:
            browser.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
