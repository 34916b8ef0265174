// The fleet view: what the collector filed into PostgreSQL, from every machine.
"use strict";

(() => {
  const { el } = View;
  const ago = (seconds) => seconds < 120 ? seconds + " s" : seconds < 7200
      ? Math.round(seconds / 60) + " min" : Math.round(seconds / 3600) + " h";

  function card(id, label, value) {
    return el("div", { class: "card", id },
        el("div", { class: "value", "data-count": String(value) }, View.number(value)),
        el("div", { class: "label" }, label));
  }

  const purposes = [["marketing", "Marketing"], ["support", "Support"],
    ["product_enhancement", "Product enhancement"]];
  const states = [["accepted", "Accepted"], ["rejected", "Rejected"], ["not_set", "Not set"]];

  // A count cell that the browser test reads back.
  function count(n) {
    return el("span", { "data-count": String(n) }, View.number(n));
  }

  function showConsent(c, machines) {
    if (!c) {
      View.replace("consent", el("p", { class: "note" },
          "The collector's database holds no consent: its collectors are older than consent forwarding."));
      View.replace("consent-applications");
      return;
    }
    const byPurpose = View.table([
      ["Purpose", (p) => p[1]],
      ...states.map(([key, label]) => [label, (p) => count(c[p[0]][key]), "number"]),
    ], purposes);
    byPurpose.id = "consent-table";
    purposes.forEach(([key], i) => { byPurpose.tBodies[0].rows[i].dataset.purpose = key; });
    const without = Math.max(0, machines - c.machines);
    View.replace("consent", c.machines ? byPurpose : el("p", { class: "note" }, "No machine has forwarded its consent yet."),
        View.pairs([
          ["Machines with their consent", View.number(c.machines)],
          ["Machines without (none forwarded)", View.number(without)],
          ["Last changed", c.last_changed || "\u2014"],
        ]));

    const perState = (key) => (a) => states.map(([s]) => View.number(a[key][s])).join(" / ");
    const apps = View.table([
      ["Application", (a) => a.application],
      ["Machines", (a) => count(a.machines), "number"],
      ...purposes.map(([key, label]) => [label, perState(key)]),
      ["Last changed", (a) => a.last_changed],
    ], c.applications);
    apps.id = "consent-applications-table";
    View.replace("consent-applications", ...(c.applications.length ? [apps, el("p", { class: "note" },
        "Machines whose newest consent the application made; each purpose accepted / rejected / not set.")]
        : [el("p", { class: "note" }, "No consent forwarded yet.")]));
    if (c.applications_cut) document.getElementById("consent-applications").append(el("p", { class: "note" },
        "Only the applications of the most machines are listed."));
  }

  function showOverview(o) {
    document.getElementById("as-of").textContent = o.health.server_time;
    View.replace("summary",
        card("total-machines", "machines", o.totals.machines),
        card("total-applications", "applications", o.totals.applications),
        card("total-classes", "data-class versions", o.totals.data_classes),
        card("total-events", "events (estimated)", o.totals.events_estimate),
        card("filed-hour", "filed in the last hour", o.health.filed_1_hour));

    const h = o.health;
    View.replace("health", View.pairs([
      ["Last record filed", h.last_filed ? h.last_filed + " (" + ago(h.filed_ago_seconds) + " ago)" : "none yet"],
      ["Filed, last 5 minutes", View.number(h.filed_5_minutes)],
      ["Filed, last hour", View.number(h.filed_1_hour)],
      ...h.collectors.map((c) => ["Collector " + c.address, c.status]),
    ]));

    showConsent(o.consent, o.totals.machines);

    const machines = View.table([
      ["Machine", (m) => m.machine],
      ["First seen", (m) => m.first_seen],
      ["Last stored on the machine", (m) => m.last_stored || "\u2014"],
      ["Last filed", (m) => m.last_filed || "\u2014"],
      ["Lag (filed \u2212 stored)", (m) => m.last_filed ? ago(m.lag_seconds) : "\u2014", "number"],
      ["Filed ago", (m) => m.last_filed ? ago(m.filed_ago_seconds) : "\u2014", "number"],
    ], o.machines);
    machines.id = "machines-table";
    View.replace("machines", o.machines.length ? machines : el("p", { class: "note" }, "No machine yet."));
    if (o.machines_cut) document.getElementById("machines").append(el("p", { class: "note" },
        "Only the newest machines are listed."));

    const classes = View.table([
      ["Application", (c) => c.application],
      ["Data class", (c) => c.class_id],
      ["Version", (c) => c.version],
      ["Name", (c) => c.name],
    ], o.data_classes);
    View.replace("classes", classes);
  }

  async function showDaily() {
    const data = await View.get("api/daily", { days: document.getElementById("days").value });
    const days = [];
    for (let t = Date.parse(data.from + "T00:00:00Z"); t < Date.parse(data.to + "T00:00:00Z"); t += 86400000) {
      days.push(t / 1000);
    }
    const index = new Map(days.map((d, i) => [new Date(d * 1000).toISOString().slice(0, 10), i]));
    const byApp = new Map();
    for (const r of data.rows) {
      const label = r.data_class + " v" + r.version;
      if (!byApp.has(r.application)) byApp.set(r.application, new Map());
      const series = byApp.get(r.application);
      if (!series.has(label)) series.set(label, days.map(() => 0));
      series.get(label)[index.get(r.day)] += r.events;
    }
    View.clearCharts();
    const container = document.getElementById("charts");
    container.replaceChildren();
    for (const [app, series] of byApp) {
      View.chart(container, app + ": events per day", days, [...series.entries()]);
    }
    const daily = View.table([
      ["Day", (r) => r.day],
      ["Application", (r) => r.application],
      ["Data class", (r) => r.data_class],
      ["Version", (r) => r.version],
      ["Events", (r) => View.number(r.events), "number"],
    ], data.rows);
    daily.id = "daily-table";
    data.rows.forEach((r, i) => { daily.tBodies[0].rows[i].dataset.events = String(r.events); });
    View.replace("daily", data.rows.length ? daily : el("p", { class: "note" }, "No events in these days."));
    container.dataset.days = document.getElementById("days").value;
  }

  async function load() {
    try {
      showOverview(await View.get("api/overview"));
      await showDaily();
    } catch (error) {
      View.showError(error);
    }
    document.body.dataset.ready = "true";
  }

  document.getElementById("days").addEventListener("change", () => showDaily().catch(View.showError));
  load();
})();
