// The journal page's template: one self-contained document whose script
// draws everything from the embedded beats. The server fills the two
// placeholders and nothing else.

#include "journal_render/journal_render.h"

namespace brek::journal_render {

std::string_view page_template() {
    static constexpr std::string_view kPage = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Project Journal — Brek</title>
<style>
:root{--bg:#0E0E10;--panel:#17171A;--panel2:#1C1C20;--field:#131316;--text:#EDEDED;--dim:#8C8C8C;--faint:#616161;
--hair1:rgba(255,255,255,.06);--hair2:rgba(255,255,255,.10);--hair3:rgba(255,255,255,.16);--hover:rgba(255,255,255,.04);
--sel:rgba(255,255,255,.07);--amber:#EBB84D;--amber30:rgba(235,184,77,.30);--amber10:rgba(235,184,77,.10);
--green:#4DD98C;--red:#F25959;--purple:#C79AD1;--blue:#7FB5CE;--mono:"SF Mono",Menlo,monospace;--top:111px}
*{box-sizing:border-box}
html,body{margin:0;background:var(--bg);color:var(--text);font:13px/1.5 system-ui,-apple-system,sans-serif}
header{position:sticky;top:0;z-index:5;background:rgba(14,14,16,.86);backdrop-filter:blur(16px);
-webkit-backdrop-filter:blur(16px);border-bottom:1px solid var(--hair2);font-family:var(--mono)}
.bar,.controls{max-width:1240px;margin:0 auto;padding:0 20px;display:flex;align-items:center;gap:12px}
.bar{height:58px}
.crest{width:26px;height:26px;border:1px solid var(--amber);transform:rotate(45deg);display:flex;align-items:center;
justify-content:center;background:var(--amber10)}
.crest span{transform:rotate(-45deg);color:var(--amber);font-size:13px}
.title{display:flex;flex-direction:column}
.title b{font-size:14px;letter-spacing:.04em}
.subtitle{color:var(--dim);font-size:11px}
.counter{margin-left:auto;color:var(--dim);font-size:11px;letter-spacing:.08em}
.hint{color:var(--faint);font-size:11px}
.key{display:inline-block;border:1px solid var(--hair3);border-radius:4px;padding:0 5px;margin-right:4px;color:var(--dim)}
.controls{min-height:52px;flex-wrap:nowrap}
.search{position:relative;flex:1;display:flex;align-items:center}
.search .glyph{position:absolute;left:10px;color:var(--faint)}
.search input{width:100%;background:var(--field);border:1px solid var(--hair2);border-radius:6px;color:var(--text);
padding:7px 30px 7px 26px;font:12px var(--mono)}
.search input:focus{outline:none;border-color:var(--amber30)}
.search button{position:absolute;right:6px;background:none;border:0;color:var(--dim);cursor:pointer;font-size:15px}
select{background:var(--field);color:var(--text);border:1px solid var(--hair2);border-radius:6px;padding:6px 8px;
font:11px var(--mono);letter-spacing:.06em}
main{max-width:1240px;margin:0 auto;padding:16px 20px}
.empty{color:var(--dim);font:12px var(--mono);letter-spacing:.1em;text-align:center;padding:80px 0}
.cols{display:grid;grid-template-columns:minmax(430px,1fr) minmax(320px,430px);gap:20px}
.feedhead{display:flex;justify-content:space-between;color:var(--faint);font:11px var(--mono);text-transform:uppercase;
letter-spacing:.1em;padding:4px 0 10px}
.day h3{position:sticky;top:var(--top);margin:0;padding:8px 0;background:var(--bg);color:var(--dim);
font:11px var(--mono);letter-spacing:.06em;display:flex;justify-content:space-between;border-bottom:1px solid var(--hair1)}
.row{padding:10px 12px;border-bottom:1px solid var(--hair1);cursor:pointer;border-left:2px solid transparent}
.row:hover{background:var(--hover)}
.row.sel{background:var(--sel);border-left-color:var(--amber)}
.meta{display:flex;align-items:center;gap:8px;font:11px var(--mono);color:var(--dim)}
.dot{width:6px;height:6px;border-radius:50%;background:var(--amber);display:inline-block}
.time{margin-left:auto;color:var(--faint)}
.headline{font-weight:600;margin:3px 0 2px}
.excerpt{color:var(--dim);white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.fullbody{display:none;white-space:pre-wrap;color:var(--text);font-size:13px}
.chip{font:10px var(--mono);letter-spacing:.08em;text-transform:uppercase;padding:1px 6px;border-radius:4px;
border:1px solid var(--hair2);background:var(--panel2);color:var(--dim)}
.chip.shipped{color:var(--green);border-color:color-mix(in srgb,var(--green) 32%,transparent);background:color-mix(in srgb,var(--green) 12%,transparent)}
.chip.decision{color:var(--amber);border-color:color-mix(in srgb,var(--amber) 32%,transparent);background:color-mix(in srgb,var(--amber) 12%,transparent)}
.chip.incident{color:var(--red);border-color:color-mix(in srgb,var(--red) 32%,transparent);background:color-mix(in srgb,var(--red) 12%,transparent)}
.chip.pivot{color:var(--purple);border-color:color-mix(in srgb,var(--purple) 32%,transparent);background:color-mix(in srgb,var(--purple) 12%,transparent)}
.chip.progress{color:var(--blue);border-color:color-mix(in srgb,var(--blue) 32%,transparent);background:color-mix(in srgb,var(--blue) 12%,transparent)}
.reader{position:sticky;top:calc(var(--top) + 16px);align-self:start;max-height:calc(100vh - var(--top) - 32px);
overflow:auto;background:var(--panel);border:1px solid var(--hair2);border-radius:10px;padding:18px}
.reader .project{color:var(--amber);font:11px var(--mono);letter-spacing:.08em}
.reader .line{display:flex;gap:8px;align-items:center;color:var(--faint);font:11px var(--mono);margin:6px 0}
.reader h2{margin:8px 0 12px;font-size:18px}
.reader pre{white-space:pre-wrap;font:15px/1.78 system-ui,-apple-system,sans-serif;max-width:66ch;margin:0}
.reader .links{border-top:1px solid var(--hair2);margin-top:14px;padding-top:10px;white-space:pre-wrap;
font:12px var(--mono);color:var(--dim)}
.reader .none{color:var(--faint)}
@media (max-width:900px){.cols{grid-template-columns:1fr}.reader,.counter{display:none}
.row.sel .excerpt{display:none}.row.sel .fullbody{display:block}}
@media (max-width:620px){.subtitle{display:none}.bar{height:48px}.controls{flex-wrap:wrap;padding-bottom:8px}
.search{flex-basis:100%}:root{--top:129px}}
</style>
</head>
<body>
<header>
<div class="bar">
<div class="crest"><span>日</span></div>
<div class="title"><b>Project Journal</b><span class="subtitle">Signal Ledger · scan quietly, open one story at a time</span></div>
<span class="counter" id="counter">0 BEATS</span>
<span class="hint"><span class="key">/</span>SEARCH</span>
</div>
<div class="controls">
<div class="search"><span class="glyph">/</span><input id="q" type="text" placeholder="Search the journal…" autocomplete="off">
<button id="clear" type="button" aria-label="Clear">×</button></div>
<select id="project" aria-label="Filter by project"><option value="all">ALL PROJECTS</option></select>
<select id="tag" aria-label="Filter by tag"><option value="all">ALL TAGS</option></select>
</div>
</header>
<main id="main"></main>
<script>
(function () {
  "use strict";
  var BEATS = __BREK_BEATS__;
  var state = { project: __BREK_INITIAL_PROJECT__, tag: "all", query: "", selected: null };
  var COLORED = { shipped: 1, decision: 1, incident: 1, pivot: 1, progress: 1 };

  function esc(v) {
    if (v === null || v === undefined) return "";
    return String(v).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }
  function chip(tag) {
    var t = tag ? String(tag) : "note";
    var cls = COLORED[t.toLowerCase()] ? " " + t.toLowerCase() : "";
    return '<span class="chip' + cls + '">' + esc(t.toUpperCase()) + "</span>";
  }
  function day(ts) { var d = new Date(ts * 1000); return d.getFullYear() + "-" + d.getMonth() + "-" + d.getDate(); }
  function dayLabel(ts) {
    return new Date(ts * 1000).toLocaleDateString(undefined, { weekday: "long", month: "long", day: "numeric", year: "numeric" });
  }
  function clock(ts) {
    var d = new Date(ts * 1000);
    return d.getHours() + ":" + String(d.getMinutes()).padStart(2, "0");
  }
  function excerpt(body) {
    var s = String(body || "").replace(/\s+/g, " ").trim();
    return s.length > 190 ? s.slice(0, 190) + "…" : s;
  }

  var qEl = document.getElementById("q");
  var projEl = document.getElementById("project");
  var tagEl = document.getElementById("tag");
  var mainEl = document.getElementById("main");
  var counterEl = document.getElementById("counter");

  function fillMenus() {
    var seenP = {}, seenT = {}, ph = '<option value="all">ALL PROJECTS</option>', th = '<option value="all">ALL TAGS</option>';
    BEATS.forEach(function (b) {
      var pid = String(b.project_id);
      if (!seenP[pid]) { seenP[pid] = 1; ph += '<option value="' + esc(pid) + '">' + esc(b.project) + "</option>"; }
      var t = b.tag || "note";
      if (!seenT[t]) { seenT[t] = 1; th += '<option value="' + esc(t) + '">' + esc(String(t).toUpperCase()) + "</option>"; }
    });
    projEl.innerHTML = ph;
    tagEl.innerHTML = th;
    if (state.project !== "all" && !seenP[state.project]) state.project = "all";
    projEl.value = state.project;
    tagEl.value = state.tag;
  }

  function visible() {
    return BEATS.filter(function (b) {
      if (state.project !== "all" && String(b.project_id) !== state.project) return false;
      if (state.tag !== "all" && b.tag !== state.tag) return false;
      if (state.query) {
        var hay = [b.headline, b.body, b.author, b.project, b.tag].map(function (x) { return x || ""; }).join(" ").toLowerCase();
        if (hay.indexOf(state.query) < 0) return false;
      }
      return true;
    });
  }

  function render() {
    var list = visible();
    if (list.length && !list.some(function (b) { return b.id === state.selected; })) state.selected = list[0].id;
    counterEl.textContent = list.length + (list.length === 1 ? " BEAT" : " BEATS");
    if (!list.length) { mainEl.innerHTML = '<div class="empty">NO BEATS MATCH THIS FILTER</div>'; return; }
    var html = '<div class="cols"><section class="feed"><div class="feedhead"><span>Chronological</span><span>' +
      list.length + " beats</span></div>";
    var groups = [];
    list.forEach(function (b) {
      var k = day(b.created_at);
      if (!groups.length || groups[groups.length - 1].key !== k) groups.push({ key: k, ts: b.created_at, beats: [] });
      groups[groups.length - 1].beats.push(b);
    });
    groups.forEach(function (g) {
      html += '<div class="day"><h3><span>' + esc(dayLabel(g.ts)) + "</span><span>" + g.beats.length + "</span></h3>";
      g.beats.forEach(function (b) {
        html += '<div class="row' + (b.id === state.selected ? " sel" : "") + '" data-id="' + esc(b.id) + '">' +
          '<div class="meta"><span class="dot"></span><span>' + esc(b.project) + "</span>" + chip(b.tag) +
          '<span class="time">' + esc(clock(b.created_at)) + "</span></div>" +
          '<div class="headline">' + esc(b.headline) + "</div>" +
          '<div class="excerpt">' + esc(excerpt(b.body)) + "</div>" +
          '<div class="fullbody">' + esc(b.body) + "</div></div>";
      });
      html += "</div>";
    });
    html += "</section>" + reader(list) + "</div>";
    mainEl.innerHTML = html;
  }

  function reader(list) {
    var b = null;
    list.forEach(function (x) { if (x.id === state.selected) b = x; });
    if (!b) return '<aside class="reader"><div class="none">Select a beat to read.</div></aside>';
    var body = b.body ? "<pre>" + esc(b.body) + "</pre>" : '<div class="none">No body.</div>';
    var links = b.links ? '<div class="links">' + esc(b.links) + "</div>" : "";
    return '<aside class="reader" id="reader"><div class="project">' + esc(b.project) + '</div><div class="line">' +
      chip(b.tag) + "<span>#" + esc(b.id) + " · " + esc(b.author || "unknown") + " · " + esc(clock(b.created_at)) +
      "</span></div><h2>" + esc(b.headline) + "</h2>" + body + links + "</aside>";
  }

  function scrollToSelected() {
    var el = mainEl.querySelector('.row.sel');
    if (el && el.scrollIntoView) el.scrollIntoView({ block: "nearest" });
  }

  function step(delta) {
    var list = visible();
    if (!list.length) return;
    var i = 0;
    list.forEach(function (b, n) { if (b.id === state.selected) i = n; });
    i = Math.max(0, Math.min(list.length - 1, i + delta));
    state.selected = list[i].id;
    render();
    scrollToSelected();
  }

  mainEl.addEventListener("click", function (e) {
    var row = e.target.closest ? e.target.closest(".row") : null;
    if (!row) return;
    state.selected = Number(row.getAttribute("data-id"));
    render();
    scrollToSelected();
  });
  qEl.addEventListener("input", function () { state.query = qEl.value.toLowerCase().trim(); render(); });
  projEl.addEventListener("change", function () { state.project = projEl.value; render(); });
  tagEl.addEventListener("change", function () { state.tag = tagEl.value; render(); });
  document.getElementById("clear").addEventListener("click", function () { qEl.value = ""; state.query = ""; render(); });
  document.addEventListener("keydown", function (e) {
    var t = e.target, typing = t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.tagName === "SELECT" || t.isContentEditable);
    if (e.key === "Escape") { qEl.value = ""; state.query = ""; qEl.blur(); render(); return; }
    if (typing) return;
    if (e.key === "/") { e.preventDefault(); qEl.focus(); }
    else if (e.key === "j") step(1);
    else if (e.key === "k") step(-1);
  });

  fillMenus();
  render();
})();
</script>
</body>
</html>
)PAGE";
    return kPage;
}

}  // namespace brek::journal_render
