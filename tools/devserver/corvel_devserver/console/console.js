// The development server's console. Everything shown is built with
// text nodes: bodies, queries and headers are the client's input and are
// never read as markup. State changes go through the admin routes, the
// live view comes from the server-sent events at /console/events.
"use strict";

(() => {
  const MAX_ROWS = 5000;       // kept in the page, oldest dropped first
  const SHOWN_ROWS = 500;      // drawn at once, newest first
  const SHORT_VALUE = 24;      // characters of a query value in a row
  const RELOAD_DELAY_MS = 150; // changes within this are read back once

  // -- small helpers ----------------------------------------------------

  function el(tag, props, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(props || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (name === "class") node.className = value;
      else if (name === "on") for (const [type, f] of Object.entries(value)) node.addEventListener(type, f);
      else if (name === "dataset") Object.assign(node.dataset, value);
      else if (name in node && typeof value !== "string") node[name] = value;
      else node.setAttribute(name, String(value));
    }
    for (const child of children.flat()) {
      if (child === undefined || child === null || child === false) continue;
      node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    }
    return node;
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }

  function short(text, limit) {
    text = String(text);
    return text.length > limit ? text.slice(0, limit - 1) + "\u2026" : text;
  }

  function clock(seconds) {
    const d = new Date(seconds * 1000);
    const two = (n) => String(n).padStart(2, "0");
    return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}.${String(d.getMilliseconds()).padStart(3, "0")}`;
  }

  function bytesOf(b64) {
    const text = atob(b64 || "");
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes;
  }

  function asText(bytes) {
    try {
      const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
      return /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/.test(text) ? null : text;
    } catch (e) {
      return null;
    }
  }

  function hexDump(bytes) {
    const lines = [];
    for (let at = 0; at < bytes.length; at += 16) {
      const row = bytes.subarray(at, at + 16);
      const hex = Array.from(row, (b) => b.toString(16).padStart(2, "0")).join(" ");
      const ascii = Array.from(row, (b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : ".")).join("");
      lines.push(`${at.toString(16).padStart(6, "0")}  ${hex.padEnd(47)}  ${ascii}`);
    }
    return lines.join("\n");
  }

  function header(headers, name) {
    const found = (headers || []).find(([key]) => key.trim().toLowerCase() === name.toLowerCase());
    return found ? found[1].trim() : null;
  }

  async function call(method, path, body) {
    const options = { method, headers: {}, cache: "no-store" };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    const answer = await fetch(path, options);
    let data = null;
    try { data = await answer.json(); } catch (e) { data = null; }
    if (!answer.ok) throw new Error((data && data.error) || `${answer.status} ${answer.statusText}`);
    return data;
  }
  const get = (path) => call("GET", path);
  const post = (path, body) => call("POST", path, body || {});

  function say(node, text, failed) {
    node.textContent = text;
    node.classList.toggle("bad", Boolean(failed));
  }

  // Runs loader once for a burst of changes. A change that arrives while
  // the loader is reading may not be in what it read, so it runs once more.
  const pending = new Map(); // name -> { again }
  function soon(name, loader) {
    const known = pending.get(name);
    if (known) { known.again = true; return; }
    const state = { again: false };
    pending.set(name, state);
    const run = async () => {
      state.again = false;
      try { await loader(); } catch (e) { console.warn(name, e); }
      if (state.again) setTimeout(run, RELOAD_DELAY_MS);
      else pending.delete(name);
    };
    setTimeout(run, RELOAD_DELAY_MS);
  }

  // -- what the page holds ----------------------------------------------

  const rows = new Map();      // key -> row
  const opened = new Set();    // keys of opened rows
  const sidUser = new Map();   // sid -> the token of the lookup that issued it
  const faultFields = new Map(); // fault id -> fields as added, for the rows it shaped
  let sessions = [];
  let selectedUser = null;
  let serverInstance = null;

  // One exchange: a request log entry, or a message server session.
  function entryRow(entry) {
    const parsed = entry.parsed || {};
    const response = entry.response || {};
    const checks = parsed.checks || [];
    if (parsed.lookup && parsed.sid) sidUser.set(parsed.sid, parsed.token);
    return {
      key: "entry-" + entry.id, id: entry.id, time: entry.time, service: entry.service,
      user: parsed.user !== undefined ? parsed.user : parsed.token,
      app: parsed.app, entry, checks,
      failedCheck: checks.some((c) => !c.passed),
      failure: checks.some((c) => !c.passed) || response.status >= 400 ||
        (response.api_result !== null && response.api_result !== undefined && response.api_result !== 1),
      fault: response.fault,
    };
  }

  function sessionRow(session) {
    const checks = [
      { check: "handshake", passed: session.handshake_valid,
        detail: session.handshake_valid ? "Get /<sid> and CR LF" : "no complete Get /<sid> line",
        compared: { sent: session.handshake } },
    ];
    if (session.sid !== null) {
      checks.push({ check: "sid", passed: session.sid_issued,
        detail: session.sid_issued ? "issued by a lookup" : "no lookup issued it",
        compared: { sent: session.sid } });
    }
    const complete = session.handshake_complete;
    return {
      key: "push-" + session.id, id: session.id, time: session.connected_at,
      service: "message server", user: sidUser.get(session.sid), app: undefined, session, checks,
      failedCheck: complete && checks.some((c) => !c.passed),
      failure: complete && checks.some((c) => !c.passed), fault: null,
    };
  }

  function addRow(row) {
    rows.set(row.key, row);
    if (rows.size > MAX_ROWS) {
      // The map keeps the order rows first came in: the oldest goes.
      const oldest = rows.keys().next().value;
      rows.delete(oldest);
      opened.delete(oldest);
    }
  }

  // -- the log ------------------------------------------------------------

  const filters = {
    user: document.getElementById("filter-user"),
    app: document.getElementById("filter-app"),
    service: document.getElementById("filter-service"),
    result: document.getElementById("filter-result"),
  };

  function passes(row) {
    if (filters.user.value && row.user !== filters.user.value) return false;
    if (filters.app.value && row.app !== filters.app.value) return false;
    if (filters.service.value && row.service !== filters.service.value) return false;
    switch (filters.result.value) {
      case "failure": return row.failure;
      case "check": return row.failedCheck;
      case "fault": return row.fault !== null && row.fault !== undefined;
      case "ok": return !row.failure;
      default: return true;
    }
  }

  function fillChoices(select, values) {
    const chosen = select.value;
    const known = new Set([...select.options].map((o) => o.value));
    for (const value of [...values].sort()) {
      if (!known.has(value)) select.append(el("option", { value }, value));
    }
    select.value = chosen;
  }

  let drawing = false;
  function redraw() {
    if (drawing) return;
    drawing = true;
    requestAnimationFrame(() => { drawing = false; drawLog(); });
  }

  function drawLog() {
    fillChoices(filters.user, new Set([...rows.values()].map((r) => r.user).filter((u) => u !== undefined && u !== null)));
    fillChoices(filters.app, new Set([...rows.values()].map((r) => r.app).filter((a) => a !== undefined && a !== null)));
    const all = [...rows.values()].sort((a, b) => b.time - a.time || b.id - a.id);
    const shown = all.filter(passes);
    // Rows keep their elements from one drawing to the next, so a click
    // never lands on a row that was just replaced.
    const nodes = [];
    for (const row of shown.slice(0, SHOWN_ROWS)) {
      row.tr = row.tr || logRow(row);
      nodes.push(row.tr);
      if (opened.has(row.key)) nodes.push(row.detail = row.detail || detailRow(row));
    }
    document.querySelector("#log-table tbody").replaceChildren(...nodes);
    document.getElementById("log-empty").hidden = rows.size > 0;
    document.getElementById("log-count").textContent =
      shown.length === all.length ? `${all.length} exchanges` : `${shown.length} of ${all.length} exchanges`;
  }

  function kvTable(pairs, limit) {
    const table = el("table", { class: "kv" });
    for (const [key, value] of pairs) {
      const text = typeof value === "string" ? value : JSON.stringify(value);
      table.append(el("tr", {}, el("th", {}, key),
        el("td", { title: limit && text.length > limit ? text : null }, limit ? short(text, limit) : text)));
    }
    return table;
  }

  // The decoded query in a row: each key with its value, values cut short
  // (the opened row has them whole).
  function queryPairs(pairs) {
    return el("div", { class: "pairs" }, pairs.map(([key, value]) => {
      const text = typeof value === "string" ? value : JSON.stringify(value);
      return el("span", { class: "pair", title: text.length > SHORT_VALUE ? text : null },
        el("span", { class: "key" }, key), el("span", { class: "value" }, short(text, SHORT_VALUE)));
    }));
  }

  function plural(count, word) { return `${count} ${word}${count === 1 ? "" : "s"}`; }

  function checkBadges(row) {
    return row.checks.map((c) => el("span", { class: "badge " + (c.passed ? "good" : "bad"), title: c.detail },
      (c.passed ? "\u2713 " : "\u2717 ") + c.check));
  }

  function logRow(row) {
    const classes = ["row"];
    if (row.failedCheck) classes.push("failed");
    else if (row.failure) classes.push("error");
    if (opened.has(row.key)) classes.push("open");
    const tr = el("tr", { class: classes.join(" "), dataset: { key: row.key }, on: { click: () => toggle(row.key) } });
    if (row.entry) {
      const entry = row.entry;
      const response = entry.response || {};
      const params = Object.entries((entry.parsed || {}).params || {});
      const verify = header(response.headers, "API-VERIFY");
      tr.append(
        el("td", { class: "num" }, entry.id),
        el("td", { class: "time" }, clock(entry.time)),
        el("td", { class: "service" }, entry.service || ""),
        el("td", { class: "request" }, el("div", { class: "target" }, `${entry.scheme} ${entry.method} ${entry.path}`),
          params.length ? queryPairs(params) : null),
        el("td", { class: "user" }, row.user === undefined ? "" : row.user),
        el("td", { class: "status" }, response.status),
        el("td", { class: "result" }, response.api_result === null ? "" : response.api_result),
        el("td", { class: "verify", title: verify }, verify ? short(verify, 10) : ""),
        el("td", { class: "num" }, response.body_length),
        el("td", { class: "checks" }, checkBadges(row)),
        el("td", { class: "fault" }, row.fault ? el("span", { class: "badge fault" }, "fault #" + row.fault) : ""));
    } else {
      const s = row.session;
      tr.append(
        el("td", { class: "num" }, "s" + s.id),
        el("td", { class: "time" }, clock(s.connected_at)),
        el("td", { class: "service" }, "message server"),
        el("td", { class: "request" }, el("div", { class: "target" }, `push session ${s.id} from ${s.peer}`),
          queryPairs([["sid", s.sid === null ? "(none)" : s.sid], ["handshake", s.handshake]])),
        el("td", { class: "user" }, row.user === undefined ? "" : row.user),
        el("td", { class: "status" }, s.connected ? "connected" : "closed by " + s.closed_by),
        el("td"), el("td"),
        el("td", { class: "num" }, s.bytes_sent),
        el("td", { class: "checks" }, checkBadges(row)),
        el("td"));
    }
    return tr;
  }

  function toggle(key) {
    if (opened.has(key)) opened.delete(key); else opened.add(key);
    const row = rows.get(key);
    if (row) row.tr.classList.toggle("open", opened.has(key));
    drawLog();
  }

  function checksTable(checks) {
    const table = el("table", { class: "grid checks-table" },
      el("tr", {}, el("th", {}, "check"), el("th", {}, "outcome"), el("th", {}, "what"), el("th", {}, "values compared")));
    for (const c of checks) {
      const compared = el("dl", { class: "compared" });
      for (const [name, value] of Object.entries(c.compared || {})) {
        const mark = !c.passed && (name === "sent" || name === "expected") ? "mismatch" : null;
        compared.append(el("dt", {}, name), el("dd", { class: mark }, value === null ? "(none)" : String(value)));
      }
      table.append(el("tr", { class: c.passed ? "passed" : "failed-check" },
        el("td", {}, c.check), el("td", { class: c.passed ? "good" : "bad" }, c.passed ? "passed" : "FAILED"),
        el("td", {}, c.detail), el("td", {}, compared)));
    }
    return table;
  }

  // A body as text when it reads as text, else as hex; a record stream
  // record by record with the fields of each.
  function bodyView(b64, length, truncated, records, recordsError) {
    const bytes = bytesOf(b64);
    const box = el("div", { class: "body" });
    box.append(el("div", { class: "muted" }, `${length} bytes` + (truncated ? `, the first ${bytes.length} kept` : "")));
    if (records) {
      records.forEach((r, i) => {
        const data = bytes.subarray(r.data_offset, r.data_offset + r.data_length);
        box.append(el("div", { class: "record" },
          el("div", { class: "record-head" }, `record ${i + 1} at offset ${r.offset}: length ${r.length}`),
          kvTable([...r.header.map((line) => { const at = line.indexOf(":"); return at < 0 ? [line, ""] : [line.slice(0, at), line.slice(at + 1)]; }),
            ["data", `${r.data_length} bytes`]]),
          dataView(data)));
      });
      box.append(el("details", {}, el("summary", {}, "the whole stream in hex"), el("pre", { class: "hex" }, hexDump(bytes))));
      return box;
    }
    if (recordsError) box.append(el("div", { class: "bad" }, "not a readable record stream: " + recordsError));
    box.append(dataView(bytes));
    return box;
  }

  function dataView(bytes) {
    if (bytes.length === 0) return el("div", { class: "muted" }, "(empty)");
    const text = asText(bytes);
    if (text === null) return el("pre", { class: "hex" }, hexDump(bytes));
    return el("div", {}, el("pre", { class: "text" }, text),
      el("details", {}, el("summary", {}, "hex"), el("pre", { class: "hex" }, hexDump(bytes))));
  }

  function detailRow(row) {
    const cell = el("td", { colspan: 11 });
    const tr = el("tr", { class: "detail", dataset: { key: row.key } }, cell);
    if (row.session) {
      const s = row.session;
      cell.append(el("h4", {}, "Checks"), checksTable(row.checks),
        el("h4", {}, "Session"), kvTable(Object.entries(s).filter(([k]) => !k.endsWith("_b64"))),
        el("h4", {}, "Bytes after the handshake"),
        bodyView(s.received_after_handshake_b64, s.received_after_handshake, s.received_after_handshake > 4096));
      return tr;
    }
    const entry = row.entry;
    const parsed = entry.parsed || {};
    const response = entry.response || {};
    if (row.checks.length) cell.append(el("h4", {}, "The server's checks"), checksTable(row.checks));
    else if (parsed.processed === false) cell.append(el("p", { class: "muted" }, "A fault kept this request from the data API: no check ran."));
    const made = Object.entries(parsed).filter(([k]) => !["params", "checks"].includes(k));
    const target = entry.path + (entry.query ? "?" + entry.query : "");
    cell.append(el("div", { class: "columns" },
      el("div", {},
        el("h4", {}, "Request"),
        el("pre", { class: "text" }, `${entry.method} ${target} ${entry.http_version}`),
        el("div", { class: "muted" }, `${entry.scheme} from ${entry.peer}`),
        el("h5", {}, "Headers"), kvTable(entry.headers || []),
        el("h5", {}, "Query, decoded"), kvTable(Object.entries(parsed.params || {})),
        el("h5", {}, "What the server made of it"), kvTable(made),
        el("h5", {}, "Body"), bodyView(entry.body_b64, entry.body_length, entry.body_truncated)),
      el("div", {},
        el("h4", {}, "Answer"),
        el("pre", { class: "text" }, `${response.status}`),
        el("h5", {}, "Headers"), kvTable(response.headers || []),
        el("h5", {}, "Body"),
        response.body_withheld ? el("p", { class: "muted" }, `withheld: ${response.body_withheld}`)
          : bodyView(response.body_b64, response.body_length, response.body_truncated, response.records, response.records_error),
        response.fault ? el("div", {}, el("h5", {}, `Fault #${response.fault}`),
          faultFields.has(response.fault) ? kvTable(Object.entries(faultFields.get(response.fault)))
            : el("p", { class: "muted" }, "added before this page opened")) : null)));
    return tr;
  }

  document.getElementById("log-clear").addEventListener("click", async () => {
    await post("/admin/log/clear");
  });
  for (const select of Object.values(filters)) select.addEventListener("change", drawLog);

  // -- the live stream ------------------------------------------------------

  function connect() {
    const state = document.getElementById("connection");
    const source = new EventSource("events");
    source.addEventListener("open", () => { state.textContent = "live"; state.className = "connection live"; });
    source.addEventListener("error", () => { state.textContent = "reconnecting"; state.className = "connection down"; });
    source.addEventListener("hello", (e) => {
      const { instance } = JSON.parse(e.data);
      if (serverInstance !== null && instance !== serverInstance) {
        // Another run of the server: what the page holds is from the last one.
        rows.clear(); opened.clear(); sidUser.clear(); faultFields.clear();
        selectedUser = null;
      }
      serverInstance = instance;
    });
    source.addEventListener("entry", (e) => { addRow(entryRow(JSON.parse(e.data))); redraw(); });
    source.addEventListener("changed", (e) => {
      const news = JSON.parse(e.data);
      for (const [key, row] of rows) {
        if (row.entry && row.id < news.log_first) { rows.delete(key); opened.delete(key); }
      }
      redraw();
      const topics = new Set(news.topics);
      if (topics.has("faults")) soon("faults", loadFaults);
      if (topics.has("push")) soon("push", loadSessions);
      if (topics.has("data")) soon("data", loadData);
      soon("summary", loadSummary);
    });
  }

  async function loadSummary() {
    const s = await get("/admin/state");
    document.getElementById("summary").textContent =
      `stamp ${s.stamp || "(none yet)"} \u00b7 ${plural(s.faults, "fault")} pending \u00b7 ${plural(s.log_entries, "log entry").replace("entrys", "entries")} \u00b7 ${plural(s.units, "unit")} \u00b7 ${plural(s.push_sessions, "push session")} connected`;
  }

  // -- data -------------------------------------------------------------

  async function loadData() {
    const { users } = await get("/admin/users");
    const body = clear(document.querySelector("#users-table tbody"));
    for (const u of users) {
      body.append(el("tr", { class: "clickable" + (u.qt === selectedUser ? " selected" : ""), dataset: { qt: u.qt },
        on: { click: () => { selectedUser = u.qt; loadData(); } } },
        el("td", {}, u.user), el("td", { class: "num" }, u.series), el("td", { class: "num" }, u.switches),
        el("td", { class: "num" }, u.strings), el("td", {}, u.has_key ? "stored" : "none")));
    }
    document.getElementById("users-empty").hidden = users.length > 0;
    if (selectedUser !== null) await loadUser(selectedUser);
  }

  async function loadUser(qt) {
    const u = await get("/admin/user?qt=" + encodeURIComponent(qt));
    const box = clear(document.getElementById("user-detail"));
    box.append(el("h2", {}, "User ", el("span", { class: "mono" }, u.user)),
      el("p", {}, "user key: ", el("strong", { id: "user-key-state" }, u.has_key ? "stored" : "none"),
        el("span", { class: "muted" }, " (the key itself is shown nowhere here)")));
    box.append(el("h3", {}, "Data units"));
    if (!u.series.length) box.append(el("p", { class: "muted" }, "none"));
    for (const series of u.series) {
      box.append(el("h4", {}, "app ", el("span", { class: "mono" }, series.app), ` \u00b7 last version ${series.last_version}`));
      const table = el("table", { class: "grid" }, el("tr", {}, el("th", {}, "version"), el("th", {}, "record"),
        el("th", {}, "bytes"), el("th", {}, "md5"), el("th", {}, "data")));
      for (const unit of series.units) {
        table.append(el("tr", {}, el("td", { class: "num" }, unit.version),
          el("td", { class: "mono" }, unit.record.header.join(" "), el("div", { class: "muted" }, `record of ${unit.record.length} bytes`)),
          el("td", { class: "num" }, unit.length), el("td", { class: "mono" }, unit.md5),
          el("td", {}, dataView(bytesOf(unit.data_b64)), unit.data_truncated ? el("div", { class: "muted" }, "(the start only)") : null)));
      }
      box.append(table);
    }
    box.append(el("h3", {}, "Switches"), u.switches.length ? kvTable(u.switches.map((s) => [s.app, String(s.status)])) : el("p", { class: "muted" }, "none"));
    box.append(el("h3", {}, "Strings"), u.strings.length ? kvTable(u.strings.map((s) => [s.app, s.value])) : el("p", { class: "muted" }, "none"));
    box.append(el("h3", {}, "Push sessions"), u.push_sessions.length ? sessionsTable(u.push_sessions, false)
      : el("p", { class: "muted" }, "none with a sid this user's lookups were given"));
    for (const form of document.querySelectorAll("#tab-data form")) {
      if (!form.elements.user.value) form.elements.user.value = u.user;
    }
  }

  function seedForm(id, path, build) {
    const form = document.getElementById(id);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const message = document.getElementById("data-message");
      try {
        const answer = await post(path, build(form.elements));
        say(message, `${path}: ${JSON.stringify(answer)}`);
      } catch (e) {
        say(message, `${path}: ${e.message}`, true);
      }
    });
  }
  seedForm("seed-unit", "/admin/units", (f) => ({ user: f.user.value, app: f.app.value, type: Number(f.type.value), data_text: f.data_text.value }));
  seedForm("seed-switch", "/admin/switches", (f) => ({ user: f.user.value, app: f.app.value, status: Number(f.status.value) }));
  seedForm("seed-string", "/admin/strings", (f) => ({ user: f.user.value, app: f.app.value, value: f.value.value }));
  document.getElementById("reset-server").addEventListener("click", async () => {
    if (!window.confirm("Forget every user's data, the stamps, the faults and the log?")) return;
    await post("/admin/reset");
    selectedUser = null;
    clear(document.getElementById("user-detail"));
    say(document.getElementById("data-message"), "the server was reset");
  });

  // -- faults -------------------------------------------------------------

  async function loadFaults() {
    const { faults } = await get("/admin/faults");
    const body = clear(document.querySelector("#faults-table tbody"));
    for (const f of faults) {
      faultFields.set(f.id, f.fields);
      const { match, ...change } = f.fields;
      body.append(el("tr", { dataset: { id: f.id } },
        el("td", { class: "num" }, f.id),
        el("td", {}, match && Object.keys(match).length ? kvTable(Object.entries(match)) : "any request"),
        el("td", {}, kvTable(Object.entries(change))),
        el("td", { class: "num" }, f.remaining === null ? "persistent" : f.remaining),
        el("td", { class: "num" }, f.used),
        el("td", {}, el("button", { type: "button", class: "remove", on: { click: () => post("/admin/faults/remove", { id: f.id }).catch((e) => say(document.getElementById("fault-message"), e.message, true)) } }, "Remove"))));
    }
    document.getElementById("faults-empty").hidden = faults.length > 0;
  }

  document.getElementById("faults-clear").addEventListener("click", () => post("/admin/faults/clear"));

  // The form is made from GET /admin/faults/fields, so it offers exactly
  // what the server accepts.
  const FIELD_READERS = {
    whole: (v) => Number(v),
    flag: (v) => v === "true",
    result: (v) => (v === "null" ? null : /^-?(0|[1-9][0-9]*)$/.test(v) ? Number(v) : v),
    text: (v) => v, base64: (v) => v, choice: (v) => v,
    length: (v) => (v === "missing" ? v : Number(v)),
    headers: (v) => v.split("\n").filter((l) => l.trim()).map((l) => { const at = l.indexOf(":"); return [l.slice(0, at).trim(), l.slice(at + 1).trim()]; }),
  };

  async function buildFaultForm() {
    const { fields } = await get("/admin/faults/fields");
    const form = clear(document.getElementById("fault-form"));
    for (const field of fields) {
      const hint = [field.what, field.low !== undefined ? `${field.low} to ${field.high}` : null,
        field.default !== undefined ? `default ${field.default}` : null].filter(Boolean).join("; ");
      const id = "fault-" + field.name;
      let input;
      if (field.kind === "match") {
        input = el("span", { class: "match" }, field.choices.map((key) =>
          el("label", {}, key, el("input", { id: `fault-match-${key}`, dataset: { match: key }, size: 10 }))));
      } else if (field.kind === "flag") {
        input = el("select", { id }, el("option", { value: "" }, ""), el("option", {}, "true"), el("option", {}, "false"));
      } else if (field.kind === "choice") {
        input = el("select", { id }, el("option", { value: "" }, ""), field.choices.map((c) => el("option", {}, c)));
      } else if (field.kind === "headers" || field.name === "body_text") {
        input = el("textarea", { id, rows: 2, placeholder: field.kind === "headers" ? "Name: value, one a line" : "" });
      } else if (field.kind === "whole") {
        input = el("input", { id, type: "number", min: field.low, max: field.high });
      } else {
        input = el("input", { id, placeholder: field.kind === "result" ? "1002, 01 or null" : field.kind === "length" ? "a number or missing" : "" });
      }
      form.append(el("div", { class: "field", dataset: { field: field.name, kind: field.kind } },
        el("label", { for: field.kind === "match" ? null : id }, field.name), input, el("div", { class: "hint" }, hint)));
    }
    form.append(el("button", { type: "submit", id: "fault-add" }, "Add the fault"));
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const fault = {};
      for (const div of form.querySelectorAll(".field")) {
        const { field, kind } = div.dataset;
        if (kind === "match") {
          const match = {};
          for (const input of div.querySelectorAll("input")) if (input.value !== "") match[input.dataset.match] = input.value;
          if (Object.keys(match).length) fault.match = match;
          continue;
        }
        const value = div.querySelector("input, select, textarea").value;
        if (value !== "") fault[field] = FIELD_READERS[kind](value);
      }
      const message = document.getElementById("fault-message");
      try {
        const { ids } = await post("/admin/faults", fault);
        say(message, `fault #${ids.join(", #")} added: ${JSON.stringify(fault)}`);
      } catch (e) {
        say(message, e.message, true);
      }
    });
  }

  // -- push ---------------------------------------------------------------

  // A session's row is made again only when the session changed, so a
  // click never lands on a row that was just replaced.
  const sessionRows = new Map();
  function sessionTr(s, withClose) {
    const key = JSON.stringify([s, sidUser.get(s.sid) || "", withClose]);
    const known = sessionRows.get(s.id);
    if (withClose && known && known.key === key) return known.tr;
    const tr = sessionTrNew(s, withClose);
    if (withClose) sessionRows.set(s.id, { key, tr });
    return tr;
  }

  function sessionsTable(list, withClose) {
    const table = el("table", { class: "grid" });
    for (const s of list) table.append(sessionTr(s, withClose));
    return table;
  }

  function sessionTrNew(s, withClose) {
    const close = withClose && s.connected ? el("button", { type: "button", class: "close-session",
      on: { click: () => post("/admin/push/close", { sid: s.sid })
        .catch((e) => say(document.getElementById("push-result"), e.message, true)) } },
    "Close from the server") : "";
    return el("tr", { dataset: { session: s.id } },
      el("td", { class: "num" }, s.id), el("td", { class: "mono" }, s.sid === null ? "(none)" : s.sid),
      el("td", {}, sidUser.get(s.sid) || ""), el("td", {}, s.peer),
      el("td", { class: s.connected ? "good" : "" }, s.connected ? "connected" : "closed by " + s.closed_by),
      el("td", {}, s.handshake_valid ? (s.sid_issued ? "valid, sid issued" : "valid, sid not issued") : "none or invalid"),
      el("td", { class: "num" }, s.bytes_sent), el("td", {}, clock(s.connected_at)),
      el("td", {}, close));
  }

  async function loadSessions() {
    const answer = await get("/admin/push/sessions");
    sessions = answer.sessions;
    document.getElementById("push-port").textContent = `port ${answer.port}` + (answer.listening ? "" : ", refusing connections");
    document.querySelector("#sessions-table tbody").replaceChildren(
      ...[...sessions].reverse().map((s) => sessionTr(s, true)));
    document.getElementById("sessions-empty").hidden = sessions.length > 0;
    const select = document.getElementById("push-session");
    const chosen = select.value;
    clear(select).append(el("option", { value: "" }, "the latest connected"));
    for (const s of sessions.filter((s) => s.connected && s.sid !== null).reverse()) {
      select.append(el("option", { value: s.sid }, `session ${s.id}, sid ${s.sid}`));
    }
    select.value = [...select.options].some((o) => o.value === chosen) ? chosen : "";
    for (const s of sessions) addRow(sessionRow(s));
    redraw();
  }

  document.getElementById("push-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const result = clear(document.getElementById("push-result"));
    const request = { ids: document.getElementById("push-ids").value };
    const sid = document.getElementById("push-session").value;
    if (sid) request.sid = sid;
    try {
      const a = await post("/admin/push/send", request);
      result.classList.remove("bad");
      result.append(el("p", { id: "push-written" }, `session ${a.session} (sid ${a.sid}): wrote ${a.written} bytes in ${a.writes.length} write${a.writes.length === 1 ? "" : "s"}`),
        el("pre", { class: "hex" }, hexDump(new Uint8Array((a.round_hex.match(/../g) || []).map((h) => parseInt(h, 16))))));
    } catch (e) {
      say(result, e.message, true);
    }
  });

  // -- tabs and start -----------------------------------------------------

  for (const button of document.querySelectorAll("nav button")) {
    button.addEventListener("click", () => {
      for (const b of document.querySelectorAll("nav button")) b.classList.toggle("active", b === button);
      for (const tab of document.querySelectorAll(".tab")) tab.hidden = tab.id !== "tab-" + button.dataset.tab;
    });
  }

  buildFaultForm().catch((e) => say(document.getElementById("fault-message"), e.message, true));
  connect();
})();
