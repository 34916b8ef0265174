"""What the views' browser tests share: headless chromium driven over the DevTools protocol
(Debian's /usr/bin/python3 with python3-websocket), the token's refusals, the check that each
chart is drawn in its series' colours."""
import base64
import json
import os
import subprocess
import sys
import time
import urllib.error
import urllib.request

import websocket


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


def check_token(base, token, paths):
    """Each path is refused (403) without the token, with a wrong one and with a cut one, and
    answered (200) with it."""
    for path in paths:
        join = "&" if "?" in path else "?"
        for wrong in ("", join + "token=" + "0" * len(token), join + "token=" + token[:-1]):
            status = http_status(base + path + wrong)
            if status != 403:
                fail("%s%s answered %d without the token" % (path, wrong, status))
        if http_status(base + path + join + "token=" + token) != 200:
            fail(path + " did not answer with the token")


def check_charts(browser):
    """Each chart is drawn: at sampled points of each series, its colour where the point is."""
    charts = browser.evaluate(CHART_PIXELS)
    for chart in charts:
        for s in chart["series"]:
            if s["tried"] == 0 or s["found"] < 0.8 * s["tried"] or (
                    s["tried"] >= 30 and s["quarters"] < 4):
                fail("chart %r, series %r (%s) is not drawn: %s" % (
                    chart["title"], s["label"], s["color"], s))
    return len(charts)


def read_url(process):
    """The address a view printed on the second line of its output."""
    process.stdout.readline()
    url = process.stdout.readline().strip()
    if not url.startswith("http://127.0.0.1:") or "/?token=" not in url:
        fail("the view printed no loopback address with a token: %r" % url)
    base, token = url.split("/?token=")
    return url, base, token
