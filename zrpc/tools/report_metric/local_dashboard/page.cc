// The dashboard page: one self-contained document with its style and script. It talks only to
// the JSON routes of the server that serves it.
#include "zrpc/tools/report_metric/local_dashboard/server.h"

namespace zrpc::report_metric::local_dashboard {

const std::string& IndexHTML() {
  static const std::string page = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Local Metrics</title>
<style>
body{font-family:system-ui,sans-serif;margin:0;background:#f6f7f9;color:#1d2330}
header{padding:16px 24px;background:#fff;border-bottom:1px solid #dde1e7;display:flex;flex-wrap:wrap;gap:12px;align-items:center}
header h1{font-size:20px;margin:0 16px 0 0}
header p{margin:0;color:#5b6472;flex-basis:100%}
nav{padding:8px 24px;display:flex;gap:8px}
nav button.active{background:#1d4ed8;color:#fff}
button{border:1px solid #c3c9d3;background:#fff;border-radius:4px;padding:6px 12px;cursor:pointer}
main{padding:8px 24px 24px}
.grid{display:grid;grid-template-columns:1fr 1fr;gap:16px}
@media (max-width:900px){.grid{grid-template-columns:1fr}}
.card{background:#fff;border:1px solid #dde1e7;border-radius:6px;padding:12px;min-height:80px;position:relative}
.card h2{font-size:15px;margin:0 0 8px}
.stat{font-size:40px;font-weight:600}
.error{color:#b42318;white-space:pre-wrap}
table{border-collapse:collapse;width:100%;font-size:13px}
th,td{border-bottom:1px solid #eceff3;text-align:left;padding:4px 6px}
textarea{width:100%;min-height:260px;font-family:ui-monospace,monospace;font-size:13px;box-sizing:border-box}
.tip{position:absolute;background:#1d2330;color:#fff;font-size:12px;padding:4px 6px;border-radius:4px;pointer-events:none;display:none}
[hidden]{display:none!important}
</style>
</head>
<body>
<header>
<h1 id="title">Local Metrics</h1>
<p>Metrics from this application, stored on this device.</p>
<select id="range">
<option value="15">Past 15 minutes</option>
<option value="60" selected>Past 1 hour</option>
<option value="360">Past 6 hours</option>
<option value="1440">Past 24 hours</option>
<option value="custom">Custom</option>
</select>
<input type="datetime-local" id="from" hidden step="1">
<input type="datetime-local" id="to" hidden step="1">
<button id="refresh">Refresh</button>
</header>
<nav>
<button data-view="overview" class="active">Overview</button>
<button data-view="query">SQL Query</button>
<button data-view="config">Dashboard Config</button>
</nav>
<main>
<section id="overview">
<div id="status"></div>
<div class="grid" id="cards"></div>
</section>
<section id="query" hidden>
<textarea id="sql">SELECT timestamp AS time, metric_name, count
FROM api_metrics_1m
WHERE timestamp >= :start AND timestamp &lt; :end
ORDER BY timestamp DESC
LIMIT 100</textarea>
<p>Read-only SQLite query. Use :start and :end for the selected time range; results are limited to 10,000 rows.</p>
<button id="run">Run query</button>
<div id="queryResult"></div>
</section>
<section id="config" hidden>
<p>Edit the saved JSON model. Supported panel kinds: stat, timeseries, table. Each panel SQL must bind :start and :end.</p>
<textarea id="configText"></textarea>
<button id="save">Save JSON</button>
<div id="configStatus"></div>
</section>
</main>
<script>
"use strict";
const $ = id => document.getElementById(id);
let refreshSeconds = 15, timer = null, view = "overview", running = false, again = false;

async function request(method, path, body) {
  const init = {method, headers: {}};
  if (body !== undefined) { init.body = body; init.headers["Content-Type"] = "application/json"; }
  const res = await fetch(path, init);
  const text = await res.text();
  if (!res.ok) throw new Error(text.trim() || ("HTTP " + res.status));
  return text;
}

function pad(n) { return String(n).padStart(2, "0"); }
function localInput(d) {
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + "T" + pad(d.getHours()) + ":" +
    pad(d.getMinutes()) + ":" + pad(d.getSeconds());
}

function currentRange() {
  const choice = $("range").value;
  if (choice !== "custom") {
    const end = new Date();
    return {start: new Date(end.getTime() - Number(choice) * 60000), end};
  }
  const start = new Date($("from").value), end = new Date($("to").value);
  if (isNaN(start) || isNaN(end) || start >= end) throw new Error("Choose a valid start time before the end time.");
  return {start, end};
}

function applyDashboard(d) {
  if (d.title) { $("title").textContent = d.title; document.title = d.title; }
  if (d.refreshSeconds) refreshSeconds = d.refreshSeconds;
  schedule();
}

function schedule() {
  if (timer) clearInterval(timer);
  timer = null;
  if (view === "overview") timer = setInterval(refresh, refreshSeconds * 1000);
}

async function loadDashboard() {
  const text = await request("GET", "/api/dashboard");
  const d = JSON.parse(text);
  $("configText").value = JSON.stringify(d, null, 2);
  applyDashboard(d);
}

function renderTable(result) {
  const table = document.createElement("table");
  const head = table.insertRow();
  for (const c of result.columns) { const th = document.createElement("th"); th.textContent = c; head.appendChild(th); }
  for (const row of result.rows) {
    const tr = table.insertRow();
    for (const v of row) tr.insertCell().textContent = v === null ? "" : String(v);
  }
  return table;
}

function renderStat(result) {
  const v = result.rows.length && result.rows[0].length ? result.rows[0][0] : null;
  if (typeof v !== "number") throw new Error("Stat SQL must return a numeric first cell.");
  const div = document.createElement("div");
  div.className = "stat";
  div.textContent = v.toLocaleString();
  return div;
}

const NS = "http://www.w3.org/2000/svg";
function svgEl(name, attrs) {
  const e = document.createElementNS(NS, name);
  for (const k in attrs) e.setAttribute(k, attrs[k]);
  return e;
}

function renderSeries(result, range, card) {
  const ti = result.columns.indexOf("time"), vi = result.columns.indexOf("value");
  if (ti < 0 || vi < 0) throw new Error("Timeseries SQL must return time and value columns.");
  const s = range.start.getTime(), e = range.end.getTime();
  const points = [];
  for (const row of result.rows) {
    const t = Date.parse(row[ti]), v = row[vi];
    if (!isNaN(t) && t >= s && t < e && typeof v === "number" && isFinite(v)) points.push({t, v});
  }
  points.sort((a, b) => a.t - b.t);
  if (!points.length) { const p = document.createElement("p"); p.textContent = "No data in this range."; return p; }
  const L = 62, R = 620, T = 18, B = 214;
  let lo = Math.min(0, ...points.map(p => p.v)), hi = Math.max(0, ...points.map(p => p.v));
  if (lo === hi) hi = lo + 1;
  const x = t => L + (t - s) / (e - s) * (R - L), y = v => B - (v - lo) / (hi - lo) * (B - T);
  const svg = svgEl("svg", {viewBox: "0 0 640 260", width: "100%"});
  for (let i = 0; i <= 4; i++) {
    const v = lo + (hi - lo) * i / 4, yy = y(v);
    svg.appendChild(svgEl("line", {x1: L, x2: R, y1: yy, y2: yy, stroke: "#eceff3"}));
    const label = svgEl("text", {x: L - 6, y: yy + 4, "text-anchor": "end", "font-size": 11, fill: "#5b6472"});
    label.textContent = Number(v.toPrecision(3)).toString();
    svg.appendChild(label);
  }
  const wide = e - s >= 12 * 3600000 || new Date(s).toDateString() !== new Date(e).toDateString();
  for (let i = 0; i < 6; i++) {
    const t = s + (e - s) * i / 5, d = new Date(t);
    const label = svgEl("text", {x: x(t), y: 232, "text-anchor": "middle", "font-size": 11, fill: "#5b6472"});
    label.textContent = (wide ? pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " : "") + pad(d.getHours()) + ":" + pad(d.getMinutes());
    svg.appendChild(label);
  }
  const pieces = [];
  for (const p of points) {
    const last = pieces.length ? pieces[pieces.length - 1] : null;
    if (last && p.t - last[last.length - 1].t <= 90000) last.push(p); else pieces.push([p]);
  }
  for (const piece of pieces) {
    const line = piece.map(p => x(p.t) + "," + y(p.v)).join(" ");
    if (piece.length > 1) {
      const area = x(piece[0].t) + "," + y(0) + " " + line + " " + x(piece[piece.length - 1].t) + "," + y(0);
      svg.appendChild(svgEl("polygon", {points: area, fill: "#1d4ed8", "fill-opacity": 0.12}));
      svg.appendChild(svgEl("polyline", {points: line, fill: "none", stroke: "#1d4ed8", "stroke-width": 2}));
    } else {
      svg.appendChild(svgEl("circle", {cx: x(piece[0].t), cy: y(piece[0].v), r: 3, fill: "#1d4ed8"}));
    }
  }
  const lastPoint = points[points.length - 1];
  svg.appendChild(svgEl("circle", {cx: x(lastPoint.t), cy: y(lastPoint.v), r: 3, fill: "#1d4ed8"}));
  const tip = document.createElement("div");
  tip.className = "tip";
  card.appendChild(tip);
  svg.addEventListener("mousemove", ev => {
    const box = svg.getBoundingClientRect(), ux = (ev.clientX - box.left) / box.width * 640, uy = (ev.clientY - box.top) / box.height * 260;
    let best = null, dist = Infinity;
    for (const p of points) { const d = Math.hypot(x(p.t) - ux, y(p.v) - uy); if (d < dist) { dist = d; best = p; } }
    const inSpan = pieces.some(pc => ux >= x(pc[0].t) && ux <= x(pc[pc.length - 1].t));
    if (!best || !(inSpan || dist <= 6)) { tip.style.display = "none"; return; }
    const d = new Date(best.t);
    tip.textContent = d.toLocaleDateString() + " " + d.toLocaleTimeString() + "  " + best.v;
    tip.style.left = (ev.clientX - card.getBoundingClientRect().left + 10) + "px";
    tip.style.top = (ev.clientY - card.getBoundingClientRect().top + 10) + "px";
    tip.style.display = "block";
  });
  svg.addEventListener("mouseleave", () => { tip.style.display = "none"; });
  return svg;
}

async function refresh() {
  if (view !== "overview") return;
  if (running) { again = true; return; }
  running = true;
  try {
    do {
      again = false;
      await refreshOnce();
    } while (again);
  } finally { running = false; }
}

async function refreshOnce() {
  let range;
  try { range = currentRange(); } catch (err) { $("status").textContent = err.message; return; }
  $("status").textContent = range.start.toLocaleString() + " – " + range.end.toLocaleString();
  try {
    const text = await request("POST", "/api/overview", JSON.stringify({start: range.start.toISOString(), end: range.end.toISOString()}));
    const data = JSON.parse(text);
    applyDashboard(data.dashboard);
    const cards = $("cards");
    cards.textContent = "";
    data.dashboard.panels.forEach((panel, i) => {
      const card = document.createElement("div");
      card.className = "card";
      card.dataset.panel = panel.id;
      const h = document.createElement("h2");
      h.textContent = panel.title;
      card.appendChild(h);
      try {
        const r = data.results[i];
        card.appendChild(panel.kind === "stat" ? renderStat(r) : panel.kind === "timeseries" ? renderSeries(r, range, card) : renderTable(r));
      } catch (err) {
        const p = document.createElement("p");
        p.className = "error";
        p.textContent = err.message;
        card.appendChild(p);
      }
      cards.appendChild(card);
    });
  } catch (err) {
    $("status").textContent = err.message;
  }
}

function show(name) {
  view = name;
  for (const b of document.querySelectorAll("nav button")) b.classList.toggle("active", b.dataset.view === name);
  for (const id of ["overview", "query", "config"]) $(id).hidden = id !== name;
  schedule();
  refresh();
}

for (const b of document.querySelectorAll("nav button")) b.addEventListener("click", () => show(b.dataset.view));
$("range").addEventListener("change", () => {
  const custom = $("range").value === "custom";
  $("from").hidden = $("to").hidden = !custom;
  if (custom && !$("from").value) {
    const end = new Date();
    $("from").value = localInput(new Date(end.getTime() - 3600000));
    $("to").value = localInput(end);
  }
  refresh();
});
$("from").addEventListener("change", refresh);
$("to").addEventListener("change", refresh);
$("refresh").addEventListener("click", refresh);

$("run").addEventListener("click", async () => {
  const out = $("queryResult");
  out.textContent = "";
  try {
    const range = currentRange();
    const text = await request("POST", "/api/query", JSON.stringify({sql: $("sql").value, start: range.start.toISOString(), end: range.end.toISOString()}));
    const result = JSON.parse(text);
    const count = document.createElement("p");
    count.id = "rowCount";
    count.textContent = result.rows.length + (result.rows.length === 1 ? " row" : " rows");
    out.appendChild(count);
    out.appendChild(renderTable(result));
  } catch (err) {
    const p = document.createElement("p");
    p.className = "error";
    p.textContent = err.message;
    out.appendChild(p);
  }
});

$("save").addEventListener("click", async () => {
  const status = $("configStatus");
  status.textContent = "";
  status.className = "";
  try {
    await request("PUT", "/api/dashboard", $("configText").value);
    await loadDashboard();
    status.textContent = "Saved";
  } catch (err) {
    status.className = "error";
    status.textContent = err.message;
  }
});

loadDashboard().catch(err => { $("status").textContent = err.message; }).then(refresh);
</script>
</body>
</html>
)HTML";
  return page;
}

}  // namespace zrpc::report_metric::local_dashboard
