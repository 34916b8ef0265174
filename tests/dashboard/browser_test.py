#!/usr/bin/python3
"""The device view in a real browser.

Makes a database (dashboard_fixture), serves it with `zelvo-analytics dashboard`, and drives
headless chromium over the DevTools protocol: the page loads without a console error or
exception, its numbers are the database's, each chart is drawn in its series' colours across
the plot, a picked range shows that range's records, the hostile record is text, and requests
without the token are refused. Saves screenshots (--screenshots DIR; docs/dashboard.md shows
the ones in docs/images).

Runs under Debian's /usr/bin/python3 with python3-websocket (scripts/deps native).
"""
import argparse
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request

import websocket

HOSTILE_RECORD_TEXT = "<script>window.pwned=2</script>"


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


class DevTools:
    """One page of a headless chromium, driven over its DevTools websocket."""

    def __init__(self, workdir):
        profile = os.path.join(workdir, "chromium")
        self.process = subprocess.Popen(
            ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
             "--no-first-run", "--no-default-browser-check", "--disable-extensions",
             "--hide-scrollbars", "--remote-debugging-port=0", "--remote-allow-origins=*",
             "--user-data-dir=" + profile, "--window-size=1280,900", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(profile, "DevToolsActivePort")
        deadline = time.time() + 30
        while not (os.path.exists(port_file) and open(port_file).read().count("\n") >= 1):
            if time.time() > deadline or self.process.poll() is not None:
                fail("chromium did not start its DevTools endpoint")
            time.sleep(0.05)
        port = int(open(port_file).read().split("\n")[0])
        with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % port, timeout=10) as r:
            pages = [t for t in json.load(r) if t["type"] == "page"]
        self.ws = websocket.create_connection(pages[0]["webSocketDebuggerUrl"], timeout=30,
                                              suppress_origin=True)
        self.next_id = 0
        self.problems = []  # console errors, exceptions, failed loads and policy violations
        for domain in ("Runtime", "Log", "Page"):
            self.call(domain + ".enable")
        self.call("Emulation.setDeviceMetricsOverride",
                  width=1280, height=900, deviceScaleFactor=1, mobile=False)

    def _note(self, message):
        method, params = message.get("method"), message.get("params", {})
        if method == "Runtime.exceptionThrown":
            self.problems.append("exception: " + json.dumps(params["exceptionDetails"])[:400])
        elif method == "Runtime.consoleAPICalled" and params["type"] in ("error", "assert"):
            self.problems.append("console: " + json.dumps(params["args"])[:400])
        elif method == "Log.entryAdded" and params["entry"]["level"] == "error":
            self.problems.append("log: " + params["entry"]["text"][:400])

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    fail("%s: %s" % (method, message["error"]))
                return message["result"]
            self._note(message)

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            fail("evaluating failed: " + json.dumps(result["exceptionDetails"])[:600])
        return result["result"].get("value")

    def wait_for(self, expression, what, seconds=30):
        deadline = time.time() + seconds
        while not self.evaluate(expression):
            if time.time() > deadline:
                fail("the page did not get " + what)
            time.sleep(0.05)

    def screenshot(self, path, selector=None):
        params = {"format": "png"}
        if selector:
            box = self.evaluate(
                "(() => { const r = document.querySelector(%s).getBoundingClientRect();"
                " return {x: r.left + scrollX, y: r.top + scrollY, w: r.width, h: r.height}; })()"
                % json.dumps(selector))
            params["clip"] = {"x": box["x"], "y": box["y"], "width": box["w"],
                              "height": min(box["h"], 640), "scale": 1}
            params["captureBeyondViewport"] = True
        data = self.call("Page.captureScreenshot", **params)["data"]
        import base64
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        try:
            self.ws.close()
        finally:
            self.process.terminate()
            self.process.wait(10)


# In the page: for each chart, the share of sampled points of each series at which a pixel of
# the series' colour is drawn near where the point belongs (canvas pixels, 7x7 around it).
CHART_PIXELS = r"""
(() => View.plots.map(({ plot, title, series }) => {
  const canvas = plot.root.querySelector("canvas");
  const ctx = canvas.getContext("2d");
  const image = ctx.getImageData(0, 0, canvas.width, canvas.height).data;
  const rgb = (hex) => [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const ratio = canvas.width / plot.width;
  return { title, series: series.map(({ label, color }, s) => {
    const [r, g, b] = rgb(color);
    const xs = plot.data[0], ys = plot.data[s + 1];
    const samples = [];
    for (let k = 0; k < 40; k++) samples.push(Math.floor((xs.length - 1) * k / 39));
    samples.push(ys.indexOf(Math.max(...ys.map((y) => y || 0))));  // a lone spike too
    let found = 0, tried = 0;
    const columns = new Set();
    for (const i of samples) {
      if (!ys[i]) continue;
      tried++;
      const px = Math.round(plot.valToPos(xs[i], "x", true));
      const py = Math.round(plot.valToPos(ys[i], "y", true));
      let hit = false;
      for (let dx = -3; dx <= 3 && !hit; dx++) for (let dy = -3; dy <= 3 && !hit; dy++) {
        const x = px + dx, y = py + dy;
        if (x < 0 || y < 0 || x >= canvas.width || y >= canvas.height) continue;
        const o = (y * canvas.width + x) * 4;
        hit = Math.abs(image[o] - r) < 40 && Math.abs(image[o + 1] - g) < 40 &&
              Math.abs(image[o + 2] - b) < 40 && image[o + 3] > 200;
      }
      if (hit) { found++; columns.add(Math.floor(4 * px / canvas.width)); }
    }
    return { label, color, tried, found, quarters: columns.size };
  }) };
}))()
"""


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
    view = browser = None
    try:
        db_path = os.path.join(workdir, "analytics.db")
        started = time.time()
        subprocess.run([args.fixture, db_path, str(args.records)], check=True)
        print("database of %d records made in %.2f s" % (args.records, time.time() - started))
        expected = sql_counts(db_path)

        view = subprocess.Popen([args.cli, "dashboard", "--db", db_path],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        view.stdout.readline()  # "device view of PATH:"
        url = view.stdout.readline().strip()
        if not url.startswith("http://127.0.0.1:") or "token=" not in url:
            fail("the command printed no loopback address with a token: %r" % url)
        base, token = url.split("/?token=")

        # Without the token, or with another, nothing is served: the page, its files, the data.
        for path in ("/", "/device.js", "/api/overview", "/api/latest", "/api/series?from=0"):
            for suffix in ("", "?token=" + "0" * len(token), "?token=" + token[:-1]):
                query = suffix if "?" not in path else suffix.replace("?", "&")
                status = http_status(base + path + query)
                if status != 403:
                    fail("%s%s answered %d without the token" % (path, query, status))
            with_token = path + ("&" if "?" in path else "?") + "token=" + token
            if http_status(base + with_token) != 200:
                fail(path + " did not answer with the token")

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
        for chart in browser.evaluate(CHART_PIXELS):
            for s in chart["series"]:
                if s["tried"] == 0 or s["found"] < 0.8 * s["tried"] or (
                        s["tried"] >= 30 and s["quarters"] < 4):
                    fail("chart %r, series %r (%s) is not drawn: %s" % (
                        chart["title"], s["label"], s["color"], s))
        browser.screenshot(os.path.join(shots, "device-view.png"))
        browser.screenshot(os.path.join(shots, "device-view-records.png"), "#latest-table")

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
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
