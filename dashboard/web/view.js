// What the views' pages share: the token, the data requests, building the page from data (as
// text only: nothing received is ever parsed as markup) and the charts.
"use strict";

const View = (() => {
  const token = document.querySelector('meta[name="zelvo-token"]').content;
  // The series' colours, in order; the browser test looks for them on the charts.
  const palette = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf",
                   "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22"];
  const plots = [];

  // GET of a data endpoint; the parsed JSON, or an Error with the server's reason.
  async function get(path, params = {}) {
    const query = new URLSearchParams(params);
    query.set("token", token);
    const response = await fetch(path + "?" + query.toString(), { cache: "no-store" });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(body.error || response.status + " " + response.statusText);
    return body;
  }

  // Control characters as escapes ("\u0007"), so that they show as text.
  function visible(text) {
    return String(text).replace(/[\u0000-\u001f\u007f-\u009f]/g,
        (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
  }

  // An element with attributes and children; a child that is no node becomes a text node.
  function el(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
    for (const child of children) {
      if (child === null || child === undefined) continue;
      node.append(child instanceof Node ? child : document.createTextNode(visible(child)));
    }
    return node;
  }

  // A table: columns are [heading, (row) => cell, "number"?]; a cell is text or a node.
  function table(columns, rows) {
    const head = el("tr", {}, ...columns.map(([heading]) => el("th", {}, heading)));
    const body = rows.map((row) => el("tr", {}, ...columns.map(([, cell, kind]) =>
        el("td", kind ? { class: kind } : {}, cell(row)))));
    return el("table", {}, el("thead", {}, head), el("tbody", {}, ...body));
  }

  // A list of name and value pairs.
  function pairs(entries) {
    const list = el("dl");
    for (const [name, value] of entries) list.append(el("dt", {}, name), el("dd", {}, value));
    return list;
  }

  function replace(id, ...children) {
    document.getElementById(id).replaceChildren(...children);
  }

  function showError(error) {
    const box = document.getElementById("error");
    box.hidden = false;
    box.textContent = visible(String(error.message || error));
  }

  const number = (n) => Number(n).toLocaleString("en-US");

  // A uPlot line chart of counts over time: x in seconds, one [label, values] per series.
  function chart(container, title, x, series, onZoom) {
    const box = el("div", { class: "chart" }, el("h3", {}, title));
    container.append(box);
    const width = Math.max(400, container.clientWidth || 1000);
    const plot = new uPlot({
      width, height: 220,
      cursor: { drag: { x: true, y: false } },
      tzDate: (seconds) => uPlot.tzDate(new Date(seconds * 1000), "Etc/UTC"),  // as the inputs
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, Math.max(1, max * 1.05)] } },
      axes: [{}, { size: 60 }],
      series: [{}, ...series.map(([label], i) => ({
        label, stroke: palette[i % palette.length], width: 2, points: { show: false },
      }))],
      hooks: { setScale: [(u, key) => { if (key === "x" && onZoom) onZoom(u.scales.x); }] },
    }, [x, ...series.map(([, values]) => values)], box);
    plots.push({ plot, title, series: series.map(([label], i) =>
        ({ label, color: palette[i % palette.length] })) });
    return plot;
  }

  function clearCharts() {
    for (const { plot } of plots.splice(0)) plot.destroy();
  }

  return { get, el, table, pairs, replace, showError, number, chart, clearCharts, plots, visible };
})();
