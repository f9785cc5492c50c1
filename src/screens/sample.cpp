// The example Accounts app: invoices over their own small database, as a
// hand-written page or drawn from the kit. It is made through the ordinary
// creation, so it meets every check an agent's app meets.

#include "screens/screens.h"

#include <fmt/format.h>

namespace brek::screens {

namespace {

constexpr std::string_view kInitSql = R"~~(CREATE TABLE clients (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT, gstin TEXT);
CREATE TABLE invoices (no TEXT PRIMARY KEY, client_id INTEGER NOT NULL REFERENCES clients(id), issued TEXT NOT NULL, amount_paise INTEGER NOT NULL, gst_paise INTEGER NOT NULL, status TEXT NOT NULL CHECK (status IN ('draft','sent','paid','void')), paid_on TEXT, source TEXT);
CREATE INDEX invoices_issued ON invoices(issued);
CREATE VIEW monthly AS SELECT substr(issued, 1, 7) AS month, sum(amount_paise) AS invoiced, sum(CASE WHEN status = 'paid' THEN amount_paise END) AS paid FROM invoices GROUP BY month;
)~~";

constexpr std::string_view kSeedSql = R"~~(INSERT INTO clients (id, name, email, gstin) VALUES
 (1, 'Acme Traders', 'accounts@acme-traders.invalid', NULL),
 (2, 'Blue Lotus Studio', 'hello@bluelotus.invalid', NULL),
 (3, 'Kaveri Foods', 'billing@kaveri-foods.invalid', NULL);
INSERT INTO invoices (no, client_id, issued, amount_paise, gst_paise, status, paid_on) VALUES
 ('INV-1041', 1, '2026-10-04', 4500000, 810000, 'paid', '2026-10-20'),
 ('INV-1042', 2, '2026-10-11', 1250000, 225000, 'paid', '2026-10-28'),
 ('INV-1043', 3, '2026-10-19', 8800000, 1584000, 'sent', NULL),
 ('INV-1044', 1, '2026-11-02', 3200000, 576000, 'sent', NULL),
 ('INV-1045', 2, '2026-11-06', 990000, 178200, 'draft', NULL),
 ('INV-1046', 3, '2026-11-09', 6150000, 1107000, 'sent', NULL);
)~~";

constexpr std::string_view kListQuery =
    "SELECT i.no, c.name AS client, i.issued, i.amount_paise, i.status FROM invoices i JOIN clients c ON c.id = "
    "i.client_id ORDER BY i.issued DESC";

constexpr std::string_view kHtml = R"~~(<!doctype html>
<html><head><meta charset="utf-8"><title>Accounts</title><link rel="stylesheet" href="style.css"></head>
<body>
<header><h1>Accounts</h1><div id="totals"></div></header>
<table id="inv"><thead><tr><th>Invoice</th><th>Client</th><th>Issued</th><th class="n">Amount</th><th>Status</th></tr></thead><tbody></tbody></table>
<p class="hint">Change a status to save it to this screen's database.</p>
<script src="app.js"></script>
</body></html>
)~~";

constexpr std::string_view kCss = R"~~(body { margin: 0; padding: 28px 32px; background: var(--bg); color: var(--text); font: 13px/1.5 var(--sans); }
header { display: flex; align-items: baseline; gap: 24px; margin-bottom: 18px; }
h1 { margin: 0; font: 600 18px var(--sans); }
#totals { color: var(--dim); font: 12px var(--mono); }
#totals b { color: var(--amber); font-weight: 600; }
table { width: 100%; border-collapse: collapse; }
th { text-align: left; color: var(--faint); font: 600 10px var(--mono); text-transform: uppercase; letter-spacing: .06em; padding: 8px 10px; border-bottom: 1px solid var(--line2); }
td { padding: 9px 10px; border-bottom: 1px solid var(--line); }
tr:hover td { background: var(--hover); }
.n { text-align: right; font-variant-numeric: tabular-nums; font-family: var(--mono); }
select { background: var(--input); color: var(--text); border: 1px solid var(--line2); border-radius: 5px; padding: 3px 6px; font: 12px var(--mono); }
select.paid { color: var(--green); }
select.sent { color: var(--amber); }
select.void { color: var(--faint); }
.hint { color: var(--faint); font: 11px var(--mono); margin-top: 14px; }
.hint.err { color: var(--red); }
)~~";

constexpr std::string_view kJsTemplate = R"~~(const money = (p) => '\u20b9' + ((p || 0) / 100).toLocaleString('en-IN', { minimumFractionDigits: 2 });
const hint = document.querySelector('.hint');
function fail(e) { hint.textContent = String(e && e.message || e); hint.className = 'hint err'; }
async function load() {
  const rows = await brek.db.query("@LIST@", []);
  const body = document.querySelector('#inv tbody');
  body.textContent = '';
  for (const r of rows) {
    const tr = document.createElement('tr');
    for (const v of [r.no, r.client, r.issued]) { const td = document.createElement('td'); td.textContent = v; tr.appendChild(td); }
    const amount = document.createElement('td'); amount.className = 'n'; amount.textContent = money(r.amount_paise); tr.appendChild(amount);
    const cell = document.createElement('td'); const sel = document.createElement('select');
    for (const s of ['draft', 'sent', 'paid', 'void']) { const o = document.createElement('option'); o.value = s; o.textContent = s; sel.appendChild(o); }
    sel.value = r.status; sel.className = r.status;
    sel.onchange = async () => {
      try {
        await brek.db.run("UPDATE invoices SET status = ?, paid_on = CASE WHEN ? = 'paid' THEN date('now') ELSE NULL END WHERE no = ?", [sel.value, sel.value, r.no]);
        await load();
      } catch (e) { fail(e); }
    };
    cell.appendChild(sel); tr.appendChild(cell); body.appendChild(tr);
  }
  const t = (await brek.db.query("SELECT sum(amount_paise) AS invoiced, sum(CASE WHEN status = 'sent' THEN amount_paise END) AS due FROM invoices WHERE status <> 'void'", []))[0] || {};
  const totals = document.getElementById('totals');
  totals.textContent = '';
  const part = (label, value) => { totals.append(label + ' '); const b = document.createElement('b'); b.textContent = money(value); totals.appendChild(b); };
  part('Invoiced', t.invoiced); totals.append(' \u00b7 '); part('Outstanding', t.due);
}
brek.onchange = load;
load().catch(fail);
)~~";

json sample_layout() {
    return json{
        {"type", "page"},
        {"title", "Accounts"},
        {"subtitle", "Invoices from this screen's own database"},
        {"children",
         json::array(
             {{{"type", "stat_row"},
               {"query",
                "SELECT sum(amount_paise) AS invoiced, sum(CASE WHEN status = 'paid' THEN amount_paise ELSE 0 END) AS "
                "paid, sum(CASE WHEN status = 'sent' THEN amount_paise ELSE 0 END) AS due FROM invoices WHERE status "
                "<> 'void'"},
               {"stats", json::array({{{"label", "Invoiced"}, {"value", "invoiced"}, {"format", "money:INR"}},
                                      {{"label", "Paid"}, {"value", "paid"}, {"format", "money:INR"}},
                                      {{"label", "Outstanding"},
                                       {"value", "due"},
                                       {"format", "money:INR"},
                                       {"tone", "accent"}}})}},
              {{"type", "chart_bar"},
               {"title", "By month"},
               {"query", "SELECT month, invoiced, coalesce(paid, 0) AS paid FROM monthly ORDER BY month"},
               {"x", "month"},
               {"y", json::array({"invoiced", "paid"})},
               {"format", "money:INR"}},
              {{"type", "table"},
               {"title", "Invoices"},
               {"query", kListQuery},
               {"key", "no"},
               {"search", true},
               {"columns",
                json::array({{{"key", "no"}, {"title", "Invoice"}},
                             {{"key", "client"}, {"title", "Client"}},
                             {{"key", "issued"}, {"title", "Issued"}, {"format", "date"}},
                             {{"key", "amount_paise"}, {"title", "Amount"}, {"format", "money:INR"}, {"align", "right"}},
                             {{"key", "status"},
                              {"title", "Status"},
                              {"edit",
                               {{"type", "select"},
                                {"options", json::array({"draft", "sent", "paid", "void"})},
                                {"sql",
                                 "UPDATE invoices SET status = ?1, paid_on = CASE WHEN ?1 = 'paid' THEN date('now') "
                                 "ELSE NULL END WHERE no = ?2"}}}}})},
               {"empty", {{"title", "No invoices yet"}, {"body", "Ask an agent to add them from your mail."}}}}})}};
}

struct Variant {
    std::string_view first_id;
    std::string_view title;
    bool voice;
    bool layout;
};

Result<json> create_sample(const fs::path& root, const Variant& v) {
    std::string id(v.first_id);
    std::string name(v.title);
    std::error_code ec;
    for (int n = 2; fs::exists(fs::symlink_status(root / id, ec)); ++n) {
        id = fmt::format("{}-{}", v.first_id, n);
        name = fmt::format("{} {}", v.title, n);
    }
    CreateSpec spec;
    spec.id = id;
    spec.config.name = name;
    spec.config.icon = "chart";
    spec.config.refresh = "on-open";
    if (v.voice) {
        bool taken = false;
        for (const auto& info : list_in(root))
            for (const auto& phrase : info.voice) taken = taken || normalize_phrase(phrase) == "open accounts";
        if (!taken) spec.config.voice = {"open accounts"};
    }
    spec.init_sql = std::string(kInitSql);
    spec.seed_sql = std::string(kSeedSql);
    if (v.layout) {
        spec.layout = sample_layout().dump(2);
    } else {
        spec.html = std::string(kHtml);
        spec.css = std::string(kCss);
        std::string js(kJsTemplate);
        js.replace(js.find("@LIST@"), 6, kListQuery);
        spec.js = std::move(js);
    }
    return create_in(root, spec);
}

}  // namespace

Result<json> create_sample_in(const fs::path& root) {
    return create_sample(root, {"accounts", "Accounts", true, false});
}

Result<json> create_sample_layout_in(const fs::path& root) {
    return create_sample(root, {"accounts-kit", "Accounts (kit)", false, true});
}

Result<json> create_sample_app_in(const fs::path& root) {
    return create_sample(root, {"accounts", "Accounts", true, true});
}

Result<json> create_sample() { return create_sample_app_in(root()); }

}  // namespace brek::screens
