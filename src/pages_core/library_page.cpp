// The library page: one self-contained document (no outside requests, system
// fonts) filled with the surface and the library's JSON.

#include <string_view>

namespace brek::pages_core {

extern const std::string_view kLibraryPage;
const std::string_view kLibraryPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="color-scheme" content="light dark">
<title>Pages</title>
<style>
:root{--bg:#f7f6f3;--fg:#1d1d1f;--dim:#6e6e73;--card:#fff;--line:#e2e0da;--accent:#2f6fde;--chip:#ecebe7}
@media (prefers-color-scheme:dark){:root{--bg:#161617;--fg:#f2f2f4;--dim:#9a9aa0;--card:#222224;--line:#333336;--accent:#6ea1ff;--chip:#2c2c2f}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:15px/1.45 system-ui,-apple-system,"Segoe UI",sans-serif}
header{display:grid;grid-template-columns:1fr minmax(240px,420px);gap:12px 24px;align-items:end;padding:24px 28px 12px}
h1{margin:0;font-size:28px;letter-spacing:-.01em}
#count{color:var(--dim);font-size:13px;margin:2px 0 0}
label.search span{display:block;font-size:12px;color:var(--dim);margin-bottom:4px}
#q{width:100%;padding:9px 12px;border-radius:10px;border:1px solid var(--line);background:var(--card);color:var(--fg);font:inherit}
.hint{grid-column:1/-1;color:var(--dim);font-size:12px;margin:0}
.hint code{background:var(--chip);border-radius:5px;padding:1px 5px;margin:0 2px}
#facets{display:flex;flex-wrap:wrap;gap:14px 24px;padding:4px 28px 12px}
.group h2{font-size:11px;text-transform:uppercase;letter-spacing:.06em;color:var(--dim);margin:0 0 6px}
.chip{border:1px solid var(--line);background:var(--chip);color:var(--fg);border-radius:999px;padding:3px 10px;margin:0 4px 4px 0;font:inherit;font-size:13px;cursor:pointer}
.chip[aria-pressed=true]{background:var(--accent);border-color:var(--accent);color:#fff}
main{padding:0 28px 40px}
.day h3{font-size:13px;color:var(--dim);margin:18px 0 8px;font-weight:600}
.tiles{display:grid;grid-template-columns:repeat(auto-fill,minmax(210px,1fr));gap:12px}
.tile{background:var(--card);border:1px solid var(--line);border-radius:12px;overflow:hidden;cursor:pointer;text-align:left;padding:0;color:inherit;font:inherit;transition:transform .12s}
.tile:hover{transform:translateY(-1px)}
.pv{height:120px;display:flex;align-items:center;justify-content:center;background:var(--chip);overflow:hidden}
.pv img,.pv video{width:100%;height:100%;object-fit:cover}
.pv pre{margin:0;padding:8px 10px;font-size:11px;white-space:pre-wrap;color:var(--dim);height:100%;width:100%;overflow:hidden}
.pv svg{width:38px;height:38px;stroke:var(--dim);fill:none;stroke-width:1.6}
.meta{padding:8px 10px 10px}
.t{font-weight:600;font-size:14px;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
.s{color:var(--dim);font-size:12px}
dialog{border:none;border-radius:16px;background:var(--card);color:var(--fg);max-width:860px;width:94vw;padding:0}
dialog::backdrop{background:rgba(0,0,0,.45)}
.dlg{display:grid;grid-template-columns:1.3fr 1fr;gap:18px;padding:18px}
.big{min-height:260px;background:var(--chip);border-radius:10px;display:flex;align-items:center;justify-content:center;overflow:hidden}
.big img,.big video{max-width:100%;max-height:60vh}
.big pre{white-space:pre-wrap;padding:12px;margin:0;font-size:12px;max-height:60vh;overflow:auto;width:100%}
.tag{border:1px solid var(--line);background:var(--chip);border-radius:999px;padding:2px 9px;margin:0 4px 4px 0;font:inherit;font-size:12px;color:inherit;cursor:pointer}
dl{display:grid;grid-template-columns:auto 1fr;gap:4px 12px;font-size:13px}dt{color:var(--dim)}dd{margin:0}
.note{color:var(--dim);font-size:12px;min-height:1em}
.actions{display:flex;gap:8px;margin-top:12px}
.actions button,form button{font:inherit;border-radius:8px;border:1px solid var(--line);background:var(--chip);color:var(--fg);padding:6px 12px;cursor:pointer}
.actions .primary{background:var(--accent);border-color:var(--accent);color:#fff}
form input{font:inherit;padding:5px 8px;border-radius:8px;border:1px solid var(--line);background:var(--bg);color:var(--fg)}
.empty{color:var(--dim);padding:40px 0;text-align:center}
@media (prefers-reduced-motion:reduce){*{transition:none!important}}
@media (max-width:760px){header{grid-template-columns:1fr}.dlg{grid-template-columns:1fr}}
</style>
</head>
<body>
<header>
<div><h1>Pages</h1><p id="count"></p></div>
<label class="search"><span>Search pages</span><input id="q" type="search" placeholder="Search titles, goals, projects and tags" autocomplete="off"></label>
<p class="hint">Narrow it with <code>project:brek</code><code>G-12</code><code>kind:image</code><code>#listening</code></p>
</header>
<nav id="facets"></nav>
<main id="days"></main>
<dialog id="dlg" aria-label="Page details"></dialog>
<script>
const SURFACE = "{{SURFACE}}";
const P = {{DATA}};
const KIND = {page:"Page",markdown:"Document",text:"Text",image:"Image",audio:"Audio",video:"Video",pdf:"PDF",file:"File"};
const ICON = {
 page:'<svg viewBox="0 0 24 24"><rect x="3" y="4" width="18" height="16" rx="2"/><path d="M3 8h18"/></svg>',
 markdown:'<svg viewBox="0 0 24 24"><path d="M6 3h9l4 4v14H6z"/><path d="M9 12h7M9 16h7"/></svg>',
 image:'<svg viewBox="0 0 24 24"><rect x="3" y="5" width="18" height="14" rx="2"/><path d="M3 16l5-5 5 5 3-3 5 5"/></svg>',
 audio:'<svg viewBox="0 0 24 24"><path d="M9 18V6l10-2v12"/><circle cx="6.5" cy="18" r="2.5"/><circle cx="16.5" cy="16" r="2.5"/></svg>'};
const esc = s => String(s ?? "").replace(/&/g,"&amp;").replace(/</g,"&lt;").replace(/>/g,"&gt;").replace(/"/g,"&quot;").replace(/'/g,"&#39;");
const pname = e => e.project === "manager" ? "Brek" : (e.project || "No project");
const q = document.getElementById("q");
function parse(query){
  const f = {goal:null,project:null,kind:null,tags:[],words:[]};
  for (const t of query.trim().toLowerCase().split(/\s+/).filter(Boolean)) {
    let m;
    if ((m = t.match(/^g-?(\d+)$/)) || (m = t.match(/^goal:g?-?(\d+)$/))) f.goal = Number(m[1]);
    else if (t.startsWith("project:") && t.length > 8) f.project = t.slice(8);
    else if (t.startsWith("kind:") && t.length > 5) { const k = t.slice(5); f.kind = (k === "doc" || k === "document") ? "markdown" : k; }
    else if (t.startsWith("#") && t.length > 1) f.tags.push(t.slice(1));
    else if (t.startsWith("tag:") && t.length > 4) f.tags.push(t.slice(4));
    else f.words.push(t);
  }
  return f;
}
function matches(e, f){
  if (f.goal !== null && e.goal !== f.goal) return false;
  if (f.project !== null && !(e.project.toLowerCase().includes(f.project) || pname(e).toLowerCase().includes(f.project))) return false;
  if (f.kind !== null && e.kind !== f.kind) return false;
  for (const t of f.tags) if (!e.tags.includes(t)) return false;
  const hay = [e.title,e.about,e.project,pname(e),e.file,e.agent,e.goal !== null ? "g-" + e.goal : "",...e.tags].join(" ").toLowerCase();
  return f.words.every(w => hay.includes(w));
}
function ago(at){
  const s = Date.now()/1000 - at;
  if (s < 60) return "just now";
  if (s < 3600) return Math.round(s/60) + " min ago";
  if (s < 86400) return Math.round(s/3600) + " h ago";
  const d = Math.round(s/86400);
  if (d === 1) return "yesterday";
  if (d < 7) return d + " days ago";
  return new Date(at*1000).toLocaleDateString(undefined,{day:"numeric",month:"short"});
}
const size = b => b > 1000000 ? (b/1000000).toFixed(1) + " MB" : Math.max(1, Math.round(b/1000)) + " KB";
function preview(e, big){
  const h = esc(e.href);
  if (e.kind === "image") return '<img loading="lazy" alt="" src="' + h + '">';
  if (e.kind === "video" && big) return '<video controls src="' + h + '"></video>';
  if (e.kind === "audio" && big) return '<audio controls src="' + h + '"></audio>';
  if (e.excerpt) return '<pre>' + esc(e.excerpt) + '</pre>';
  return ICON[e.kind] || ICON.markdown;
}
function words(){ return q.value.trim().split(/\s+/).filter(Boolean); }
function toggle(token){
  const ws = words(), i = ws.findIndex(w => w.toLowerCase() === token.toLowerCase());
  if (i >= 0) ws.splice(i,1); else ws.push(token);
  q.value = ws.join(" "); render();
}
function facets(){
  const pressed = new Set(words().map(w => w.toLowerCase()));
  const chip = (label, token) => '<button class="chip" data-token="' + esc(token) + '" aria-pressed="' + pressed.has(token.toLowerCase()) + '">' + esc(label) + '</button>';
  const groups = [];
  const projects = new Map(); for (const e of P) projects.set(pname(e), (projects.get(pname(e))||0) + 1);
  const pr = [...projects].sort((a,b) => b[1]-a[1]).map(([n,c]) => chip(n + " " + c, "project:" + n.toLowerCase().replace(/\s+/g,"-")));
  if (pr.length) groups.push(["Projects", pr]);
  const kinds = [...new Set(P.map(e => e.kind))].map(k => chip(KIND[k] || "File", "kind:" + k));
  if (kinds.length) groups.push(["Kind", kinds]);
  const goals = [...new Set(P.filter(e => e.goal !== null).map(e => e.goal))].slice(0,6).map(g => chip("G-" + g, "G-" + g));
  if (goals.length) groups.push(["Recent goals", goals]);
  const tags = [...new Set(P.flatMap(e => e.tags))].sort().map(t => chip("#" + t, "#" + t));
  if (tags.length) groups.push(["Tags", tags]);
  const nav = document.getElementById("facets");
  nav.innerHTML = groups.map(([h, cs]) => '<div class="group"><h2>' + h + '</h2>' + cs.join("") + '</div>').join("");
  for (const b of nav.querySelectorAll(".chip")) b.onclick = () => toggle(b.dataset.token);
}
function render(){
  const f = parse(q.value), shown = P.filter(e => matches(e, f));
  document.getElementById("count").textContent = P.length ? shown.length + " of " + P.length + " pages, newest first" : "";
  facets();
  const days = new Map();
  for (const e of shown) { const d = new Date(e.at*1000).toDateString(); if (!days.has(d)) days.set(d, []); days.get(d).push(e); }
  const main = document.getElementById("days");
  if (!P.length) { main.innerHTML = '<p class="empty">Nothing shown yet.</p>'; return; }
  main.innerHTML = [...days].map(([d, es]) => '<section class="day"><h3>' + esc(new Date(es[0].at*1000).toLocaleDateString(undefined,{weekday:"long",day:"numeric",month:"long"})) + '</h3><div class="tiles">' +
    es.map(e => '<button class="tile" data-id="' + e.id + '"><div class="pv">' + preview(e,false) + '</div><div class="meta"><div class="t">' + esc(e.title) + '</div><div class="s">' + esc(pname(e)) + ' · ' + esc(KIND[e.kind] || "File") + ' · ' + esc(ago(e.at)) + '</div></div></button>').join("") + '</div></section>').join("");
  for (const t of main.querySelectorAll(".tile")) t.onclick = () => open(Number(t.dataset.id));
}
async function save(e, tags){
  if (SURFACE === "app") {
    try { window.webkit.messageHandlers.pages.postMessage({action:"tags", id:e.id, tags}); return true; } catch (_) { return false; }
  }
  try { const r = await fetch("/p/" + e.id + "/tags", {method:"POST", headers:{"Content-Type":"text/plain"}, body: tags.join(",")}); return r.ok; }
  catch (_) { return false; }
}
async function setTags(e, tags){
  const old = e.tags; e.tags = tags; open(e.id);
  if (await save(e, tags)) { open(e.id); render(); }
  else { e.tags = old; open(e.id); document.getElementById("note").textContent = "The tag was not saved. Is Brek still running on this Mac?"; }
}
function openPage(e){
  if (SURFACE === "app") { try { window.webkit.messageHandlers.pages.postMessage({action:"open", id:e.id}); } catch (_) {} }
  else window.open(e.href, "_blank", "noopener");
}
function open(id){
  const e = P.find(x => x.id === id); if (!e) return;
  const dlg = document.getElementById("dlg");
  const when = new Date(e.at*1000).toLocaleString(undefined,{dateStyle:"medium",timeStyle:"short"});
  dlg.innerHTML = '<div class="dlg"><div class="big">' + preview(e,true) + '</div><div><h2>' + esc(e.title) + '</h2>' +
    (e.about ? '<p>' + esc(e.about) + '</p>' : '') +
    '<p><span class="chip">' + esc(pname(e)) + '</span>' + (e.goal !== null ? '<span class="chip">G-' + e.goal + '</span>' : '') + '<span class="chip">' + esc(KIND[e.kind] || "File") + '</span></p>' +
    '<p>' + e.tags.map(t => '<button class="tag" title="Remove this tag" data-tag="' + esc(t) + '">#' + esc(t) + '</button>').join("") + '</p>' +
    '<form id="addtag"><input id="newtag" maxlength="24" placeholder="Add a tag, like \u201cdecide\u201d"> <button>Add</button></form><p class="note" id="note"></p>' +
    '<dl><dt>Shown</dt><dd>' + esc(when) + '</dd><dt>By</dt><dd>' + esc(e.agent) + (e.mac ? ' on ' + esc(e.mac) : '') + '</dd>' +
    '<dt>File</dt><dd>' + esc(e.file) + ', ' + size(e.bytes) + '</dd><dt>Opened</dt><dd>' + e.shown + (e.shown === 1 ? ' time' : ' times') + '</dd></dl>' +
    '<div class="actions"><button class="primary" id="openp">Open page</button><button id="closep">Close</button></div></div></div>';
  for (const b of dlg.querySelectorAll(".tag")) b.onclick = () => setTags(e, e.tags.filter(t => t !== b.dataset.tag));
  dlg.querySelector("#addtag").onsubmit = ev => {
    ev.preventDefault();
    let t = dlg.querySelector("#newtag").value.trim().toLowerCase().replace(/^#/, "").replace(/[^a-z0-9-]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 24);
    if (t && !e.tags.includes(t)) setTags(e, [...e.tags, t]);
  };
  dlg.querySelector("#openp").onclick = () => openPage(e);
  dlg.querySelector("#closep").onclick = () => dlg.close();
  if (!dlg.open) dlg.showModal();
}
q.addEventListener("input", render);
document.addEventListener("keydown", ev => { if (ev.key === "/" && document.activeElement !== q) { ev.preventDefault(); q.focus(); } });
render();
</script>
</body>
</html>
)PAGE";

}  // namespace brek::pages_core
