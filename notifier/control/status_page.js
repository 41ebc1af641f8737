"use strict";
const OUTCOMES = ["sent", "failed", "expired", "suppressed"];
const STATES = {0: "deactivated", 1: "activated", 2: "acknowledged"};
const SVG = "http://www.w3.org/2000/svg";
const opened = Date.now() / 1000;
let lastAnswer = 0;  // when the service last answered, seconds

// Elements are built with text nodes and attributes only.
function el(tag, attrs, ...kids) {
  const e = tag.startsWith("svg:") ? document.createElementNS(SVG, tag.slice(4)) : document.createElement(tag);
  for (const k in attrs || {}) e.setAttribute(k, String(attrs[k]));
  for (const kid of kids) e.appendChild(typeof kid === "object" ? kid : document.createTextNode(String(kid)));
  return e;
}
function text(id, value) { document.getElementById(id).textContent = value; }
function state(id, cls) { document.getElementById(id).className = "box " + cls; }
function num(v) { return v === undefined || v === null ? "\u2013" : String(v); }
function pad(n) { return String(n).padStart(2, "0"); }
function when(s) {
  if (!s) return "never";
  const d = new Date(s * 1000);
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" + pad(d.getDate()) + " " +
         pad(d.getHours()) + ":" + pad(d.getMinutes()) + ":" + pad(d.getSeconds());
}
function span(seconds) {
  const s = Math.max(0, Math.round(seconds));
  if (s < 120) return s + " s";
  if (s < 7200) return Math.round(s / 60) + " min";
  if (s < 172800) return Math.round(s / 3600) + " h";
  return Math.round(s / 86400) + " days";
}

function showConditions(d) {
  const boxes = (d.conditions || []).map(c => {
    const box = el("div", {id: "cond-" + c.name, class: "box " + (c.active ? "bad" : "ok")},
                   el("span", {class: "label"}, c.name), c.active ? c.text : "ok");
    if (c.since) {
      const why = (c.active ? "since " : "failing since ") + when(c.since) + " (" + span(d.now - c.since) + ")" +
                  (c.active ? "" : ", counts after " + d.healthAfter + " s");
      box.appendChild(el("span", {class: c.active ? "label" : "note"}, why));
    }
    return box;
  });
  document.getElementById("conditions").replaceChildren(...boxes);
}

function showService(d) {
  const sw = d.switch || {};
  let off = "OFF (switched off at the control endpoint)";
  if (sw.off && sw.since) off = "OFF since " + when(sw.since) +
                                (sw.until ? ", until " + when(sw.until) + " (in " + span(sw.until - d.now) + ")"
                                          : ", until switched on");
  text("notifications", d.disabled ? off : "on");
  state("box-notifications", d.disabled ? "bad" : "ok");
  text("last-query", d.lastQuery ? when(d.lastQuery) + " (" + span(d.now - d.lastQuery) + " ago)" : "none yet");
  state("box-last-query", d.lastQuery ? "ok" : "");
  text("cursor", d.cursor ? when(d.cursor) + "." + String(d.cursorUs || 0).padStart(6, "0") : "not set");
  text("link", d.link);
  state("box-link", d.link === "up" ? "ok" : d.link === "down" ? "bad" : "");
  const q = d.queues || {}, r = d.retries || {}, sms = d.sms || {};
  const o = d.overdue || {};
  const late = (...ages) => {
    const s = Math.max(0, ...ages.map(a => Number(a) || 0));
    return s > 0 ? ", oldest due " + span(s) + " ago" : "";
  };
  text("queues", num(q.mail) + " / " + num(q.sms) + " / " + num(q.text) + late(o.mail, o.sms, o.sms_text));
  text("retries", num(r.mail) + " / " + num(r.sms) + ", wait list " + num(d.waitList) +
                  late(o.mail_retries, o.sms_waiting));
  text("sms-minute", num(sms.minute) + " of " + num(sms.limit));
  text("journal", d.journal + (d.journalError ? ": " + d.journalError : ""));
  state("box-journal", d.journal === "on" && !d.journalError ? "ok" : "bad");
}

// Stacked bars, one per hour, oldest on the left.
function showChart(hours) {
  const W = 480, top = 14, base = 150, left = 30, slot = (W - left - 4) / 24;
  const total = h => OUTCOMES.reduce((a, o) => a + (Number(h[o]) || 0), 0);
  const max = Math.max(1, ...hours.map(total));
  const kids = [el("svg:text", {x: left - 4, y: top + 4, "text-anchor": "end"}, max),
                el("svg:text", {x: left - 4, y: base, "text-anchor": "end"}, 0),
                el("svg:line", {x1: left, y1: base + 0.5, x2: W - 4, y2: base + 0.5, stroke: "#999"})];
  hours.forEach((h, i) => {
    const x = left + i * slot, start = new Date(h.start * 1000);
    const label = pad(start.getHours()) + ":00 " + OUTCOMES.map(o => (Number(h[o]) || 0) + " " + o).join(", ");
    const bar = el("svg:g", {}, el("svg:title", {}, label));
    let y = base;
    for (const o of OUTCOMES) {
      const height = (Number(h[o]) || 0) / max * (base - top);
      if (height <= 0) continue;
      y -= height;
      bar.appendChild(el("svg:rect", {class: o, x: (x + 1).toFixed(1), y: y.toFixed(1),
                                      width: (slot - 2).toFixed(1), height: height.toFixed(1)}));
    }
    kids.push(bar);
    if (i % 3 === 0) kids.push(el("svg:text", {x: (x + slot / 2).toFixed(1), y: base + 14, "text-anchor": "middle"},
                                  pad(start.getHours())));
  });
  document.getElementById("chart").replaceChildren(...kids);
}

function showDeliveries(list) {
  const rows = list.map(d => el("tr", {class: "delivery"},
    el("td", {class: "time"}, when(d.time)),
    el("td", {}, d.alarm === null || d.alarm === undefined ? (d.kind === "text" ? "text" : "\u2013") : d.alarm),
    el("td", {}, d.state === null || d.state === undefined ? "\u2013" : STATES[d.state] || d.state),
    el("td", {}, num(d.channel)),
    el("td", {}, num(d.recipient)),
    el("td", {}, num(d.user)),
    el("td", {class: "error"}, d.message || ""),
    el("td", {class: String(d.outcome).replace("failed-retrying", "failed")}, num(d.outcome),
       ...(d.mark ? [el("span", {class: "mark"}, d.mark)] : [])),
    el("td", {}, num(d.attempts)),
    el("td", {class: "error"}, d.error || "")));
  if (!rows.length) rows.push(el("tr", {}, el("td", {colspan: 10, class: "muted"}, "no deliveries yet")));
  document.querySelector("#deliveries tbody").replaceChildren(...rows);
}

function ids(list) { return (list || []).join(", "); }

function showSilences(d) {
  const rows = (d.silences || []).map(s => {
    const what = [s.alarms && s.alarms.length ? "alarms " + ids(s.alarms) : "",
                  s.groups && s.groups.length ? "groups " + ids(s.groups) : ""].filter(x => x).join("; ");
    const active = s.from <= d.now;
    return el("tr", {class: "silence " + (active ? "active" : "scheduled")},
      el("td", {}, s.id),
      el("td", {class: "what"}, what),
      el("td", {}, active ? when(s.from) : when(s.from) + " (scheduled)"),
      el("td", {}, when(s.until) + " (in " + span(s.until - d.now) + ")"),
      el("td", {}, s.author || ""),
      el("td", {class: "why"}, s.reason || ""),
      el("td", {}, s.source || ""));
  });
  if (!rows.length) rows.push(el("tr", {}, el("td", {colspan: 7, class: "muted"}, "no silences")));
  document.querySelector("#silences tbody").replaceChildren(...rows);
}

function showEscalations(d) {
  const rows = (d.escalations || []).map(e => el("tr", {class: "escalation"},
    el("td", {}, e.alarm),
    el("td", {}, e.level),
    el("td", {}, e.fromGroup),
    el("td", {}, e.toGroup),
    el("td", {}, when(e.due) + (e.due > d.now ? " (in " + span(e.due - d.now) + ")" : "")),
    el("td", {class: e.held ? "held" : ""}, e.held ? "held (silence or switch)" : "no")));
  if (!rows.length) rows.push(el("tr", {}, el("td", {colspan: 6, class: "muted"}, "none pending")));
  document.querySelector("#escalations tbody").replaceChildren(...rows);
}

function show(d) {
  showConditions(d);
  showService(d);
  showSilences(d);
  showEscalations(d);
  showChart(d.hours || []);
  showDeliveries(d.deliveries || []);
  text("updated", "Updated " + when(d.now) + " \u00b7 running since " + when(d.started) +
                  " (" + span(d.now - d.started) + ")");
}

// The last data stays on the page while the service does not answer.
function noAnswer(why) {
  const banner = document.getElementById("offline");
  banner.textContent = "No answer from the service since " + when(lastAnswer || opened) + " (" + why +
                       "); the figures below are from then.";
  banner.className = "shown";
}

async function load() {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), 4000);
  try {
    const all = document.getElementById("show-all").checked;
    const answer = await fetch(all ? "status.json?all=1" : "status.json", {cache: "no-store", signal: abort.signal});
    if (!answer.ok) throw new Error("HTTP " + answer.status);
    let data;
    try { data = await answer.json(); } catch (e) { throw new Error("unreadable answer"); }
    show(data);
    lastAnswer = Date.now() / 1000;
    document.getElementById("offline").className = "";
  } catch (e) {
    noAnswer(e.name === "AbortError" ? "timed out" : e.message || String(e));
  } finally {
    clearTimeout(timer);
    clearTimeout(next);
    next = setTimeout(load, 5000);
  }
}
// Asked for at once, not at the next refresh.
let next = null;  // the next refresh
document.getElementById("show-all").addEventListener("change", () => { clearTimeout(next); load(); });
load();
