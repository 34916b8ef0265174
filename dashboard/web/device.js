// The device view: what the service on this machine stored, read from its database.
"use strict";

(() => {
  const { el } = View;
  const minute = 60;

  // "2024-01-31T17:45" (a datetime-local input, read as UTC) and seconds, both ways.
  const toInput = (seconds) => new Date(seconds * 1000).toISOString().slice(0, 16);
  const fromInput = (text) => (text ? Math.floor(Date.parse(text + ":00Z") / 1000) : NaN);

  function card(id, label, value) {
    return el("div", { class: "card", id },
        el("div", { class: "value", "data-count": String(value) }, View.number(value)),
        el("div", { class: "label" }, label));
  }

  function showOverview(o) {
    document.getElementById("db-path").textContent = View.visible(o.storage.path);
    View.replace("summary",
        card("total-events", "events stored", o.totals.events),
        card("total-applications", "applications", o.totals.applications),
        card("total-classes", "data-class versions", o.totals.data_classes),
        card("total-sessions", "sessions", o.totals.sessions),
        card("total-outbox", "waiting to be forwarded", o.forwarding.outbox || 0));

    const rows = [];
    for (const app of o.applications) {
      for (const c of app.classes) rows.push({ app, c });
    }
    const fields = (c) => el("code", {}, c.fields.map((f) =>
        `${f.id}: ${f.type}${f.nullable === "true" ? ", nullable" : ""}`).join("\n"));
    const classTable = View.table([
      ["Application", (r) => r.app.name],
      ["Data class", (r) => r.c.class_id],
      ["Name", (r) => r.c.name],
      ["Version", (r) => r.c.version],
      ["Registered", (r) => r.c.registered_at],
      ["Fields", (r) => fields(r.c)],
      ["Events", (r) => View.number(r.c.events), "number"],
    ], rows);
    classTable.id = "classes-table";
    rows.forEach((r, i) => {
      const tr = classTable.tBodies[0].rows[i];
      tr.dataset.events = String(r.c.events);
    });
    View.replace("classes", rows.length ? classTable : el("p", { class: "note" },
        "No data class has been registered."));
    if (o.classes_cut) document.getElementById("classes").append(el("p", { class: "note" },
        "Only the first versions are listed."));

    const apps = document.getElementById("latest-app");
    const classes = document.getElementById("latest-class");
    const names = [...new Set(o.applications.map((a) => a.name))];
    const classIds = [...new Set(rows.map((r) => r.c.class_id))];
    apps.replaceChildren(el("option", { value: "" }, "any"),
        ...names.map((n) => { const opt = el("option", {}, n); opt.value = n; return opt; }));
    classes.replaceChildren(el("option", { value: "" }, "any"),
        ...classIds.map((n) => { const opt = el("option", {}, n); opt.value = n; return opt; }));

    const consent = o.consent;
    View.replace("consent", consent ? View.pairs([
      ["Marketing", consent.marketing],
      ["Support", consent.support],
      ["Product enhancement", consent.product_enhancement],
      ["Since", consent.timestamp],
      ["Set by", consent.consent_source],
    ]) : el("p", { class: "note" }, "No consent record: no application has set one."));
    showConsentHistory(o.consent_history, o.storage.schema_version);

    const f = o.forwarding;
    View.replace("forwarding", f.error ? el("p", { class: "error" }, f.error) : View.pairs([
      ["State", f.configured ? f.connection + (f.connection_since ? " since " + f.connection_since : "")
                             : "never configured"],
      ["Outbox", View.number(f.outbox) + " record(s) not yet acknowledged"],
      ["Last forwarded", f.mark ? `record ${f.mark} (${f.last_application}, ${f.last_record_time})` +
                                  (f.forwarded_at ? ", at " + f.forwarded_at : "") : "none yet"],
      ["Detail", f.detail || "\u2014"],
    ]));

    showStorage(o.storage);
  }

  // The changes of the consent, newest first, as the service kept them.
  function showConsentHistory(history, schema) {
    if (!history) {
      View.replace("consent-history", el("p", { class: "note" },
          `No history: a database of schema ${schema} keeps the current record only.`));
      return;
    }
    const shown = history.changes.length;
    const table = View.table([
      ["Changed", (c) => el("span", { class: "time" }, c.timestamp)],
      ["Marketing", (c) => c.marketing],
      ["Support", (c) => c.support],
      ["Product enhancement", (c) => c.product_enhancement],
      ["Set by", (c) => c.consent_source],
      ["Received", (c) => el("span", { class: "time" }, c.received_at)],
    ], history.changes);
    table.id = "consent-history-table";
    table.dataset.total = String(history.total);
    View.replace("consent-history",
        el("h3", {}, `History: ${View.number(history.total)} change(s) kept` +
                     (shown < history.total ? `, the newest ${shown} shown` : "") +
                     ", newest first"),
        table);
  }

  function showStorage(s) {
    const mib = (bytes) => (bytes / 1048576).toFixed(1) + " MiB";
    const limits = s.settings;
    const setting = (name) => (limits && limits[name]) || null;
    const bound = setting("max_db_mb"), age = setting("keep_days"), fwd = setting("forwarding");
    const counted = mib(s.bound_bytes) + " counted now";
    const rows = [
      ["Database", mib(s.file_bytes) + " (" + View.number(s.pages) + " pages of " + s.page_size +
                   " bytes, " + View.number(s.free_pages) + " free)"],
      ["Write-ahead log", mib(s.wal_bytes)],
      ["Oldest record", s.oldest_record || "\u2014"],
      ["Newest record", s.newest_record || "\u2014"],
    ];
    if (bound && age) {
      rows.push(
          ["Bound", (bound.value ? View.number(bound.value) + " MiB (" + bound.source + "); " +
                     counted + " (" + (100 * s.bound_bytes / (bound.value * 1048576)).toFixed(1) +
                     " %)" : "none (" + bound.source + "); " + counted)],
          ["Records kept for", age.value ? View.number(age.value) + " days (" + age.source + ")"
                                         : "no age limit (" + age.source + ")"],
          ["Deleted first", fwd && fwd.value ? "the oldest records already forwarded"
                                             : "the oldest records"],
          ["Limits recorded", "by the service at " + bound.recorded_at]);
    } else {
      rows.push(["Retention", "not recorded in the database (the service that wrote it " +
                              "records no limits); " + counted]);
    }
    const service = s.service;
    rows.push(["Service", service ? `running (pid ${service.pid}, version ${service.version})`
                                  : "not running"],
              ["Writes", service ? service.write_state || "can write" : "\u2014"],
              ["Schema", "version " + s.schema_version]);
    View.replace("storage", View.pairs(rows));
  }

  async function showSeries(range) {
    const data = await View.get("api/series", range);
    document.getElementById("range-from").value = toInput(data.from);
    document.getElementById("range-to").value = toInput(Math.ceil(data.to / minute) * minute);
    View.clearCharts();
    const container = document.getElementById("charts");
    container.replaceChildren();
    const byApp = new Map();
    for (const s of data.series) {
      if (!byApp.has(s.application)) byApp.set(s.application, []);
      byApp.get(s.application).push([s.data_class, s.counts]);
    }
    const onZoom = (scale) => {
      if (scale.min === null || scale.max === null) return;
      document.getElementById("range-from").value = toInput(Math.floor(scale.min / minute) * minute);
      document.getElementById("range-to").value = toInput(Math.ceil(scale.max / minute) * minute);
    };
    const step = data.step >= 3600 ? (data.step / 3600) + " h" : (data.step / 60) + " min";
    for (const [app, series] of byApp) {
      View.chart(container, `${app}: events per ${step}`, data.x, series, onZoom);
    }
    if (!byApp.size) container.append(el("p", { class: "note" }, "No events in this range."));
    if (data.series_cut) container.append(el("p", { class: "note" }, "Only the first series are drawn."));
    container.dataset.from = String(data.from);
  }

  async function showLatest() {
    const params = { limit: document.getElementById("latest-limit").value };
    const app = document.getElementById("latest-app").value;
    const cls = document.getElementById("latest-class").value;
    if (app) params.app = app;
    if (cls) params.class = cls;
    const data = await View.get("api/latest", params);
    const latest = View.table([
      ["#", (r) => String(r.id), "number"],
      ["Received", (r) => el("span", { class: "time" }, r.received_at.replace("T", " "))],
      ["Application", (r) => r.application],
      ["Data class", (r) => r.data_class + " v" + r.version],
      ["Session", (r) => el("span", { title: View.visible(r.session_id) },
                            r.session_id.slice(0, 9) + "\u2026 #" + r.position)],
      ["DT", (r) => el("span", { class: "time" }, r.event_time)],
      ["Record", (r) => el("span", { class: "record" }, r.record + (r.record_cut ? " \u2026" : ""))],
    ], data.records);
    latest.id = "latest-table";
    View.replace("latest", data.records.length ? latest : el("p", { class: "note" }, "No records."));
  }

  function rangeOfInputs() {
    const from = fromInput(document.getElementById("range-from").value);
    const to = fromInput(document.getElementById("range-to").value);
    return Number.isFinite(from) && Number.isFinite(to) && to > from ? { from, to } : {};
  }

  async function load() {
    try {
      showOverview(await View.get("api/overview"));
      await Promise.all([showSeries({}), showLatest()]);
    } catch (error) {
      View.showError(error);
    }
    document.body.dataset.ready = "true";
  }

  const guard = (work) => work().catch(View.showError);
  document.getElementById("range").addEventListener("submit", (event) => {
    event.preventDefault();
    guard(() => showSeries(rangeOfInputs()));
  });
  document.getElementById("range-all").addEventListener("click", () => guard(() => showSeries({})));
  document.getElementById("latest-filter").addEventListener("change", () => guard(showLatest));
  load();
})();
