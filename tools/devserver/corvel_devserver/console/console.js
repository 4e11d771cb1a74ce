// The development server's console. Everything shown is built with
// text nodes: bodies, queries and headers are the client's input and are
// never read as markup. State changes go through the admin routes, the
// live view comes from the server-sent events at /console/events.
//
// The log is drawn by appending: new rows go on top of the table, in one
// draw every DRAW_GAP_MS at most, and only a filter, a search or a pause
// undone draws the table again. So a busy server costs the page a little
// work per row, not a re-sort of everything it holds.
"use strict";

(() => {
  const MAX_ROWS = 5000;       // kept in the page (a tenth more for a moment), oldest dropped first
  const SHOWN_ROWS = 100;      // drawn at first, newest first; "more" adds as many
  // Under load the table is drawn at most this often, and at most a
  // tenth of the time: a draw costs the browser the style and layout of
  // every row it adds, which the next frame pays.
  const DRAW_GAP_MS = 250;
  const DRAW_SHARE = 0.1;
  const SHORT_VALUE = 24;      // characters of a query value in a row
  const SEARCHED_BODY = 4096;  // bytes of a body the search reads
  const CUT_BODY_B64 = 5464;   // the stream's cut of a body (request_log.CUT_BODY_B64)
  // The least time between two reads of one list, so a burst of changes
  // is read back once.
  const RELOAD_GAP_MS = { faults: 150, push: 150, data: 400, summary: 1000 };
  const LOG_COLUMNS = 11;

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

  function plural(count, word) { return `${count} ${word}${count === 1 ? "" : "s"}`; }

  // -- talking to the server --------------------------------------------

  async function call(method, path, body) {
    const options = { method, headers: {}, cache: "no-store" };
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = JSON.stringify(body);
    }
    let answer;
    try {
      answer = await fetch(path, options);
    } catch (e) {
      throw new Error("the server did not answer; is it still running?");
    }
    let data = null;
    try { data = await answer.json(); } catch (e) { data = null; }
    if (!answer.ok) {
      let why = (data && data.error) || `${answer.status} ${answer.statusText}`;
      if (data && data.allowed) why += ` (allowed: ${data.allowed.join(", ")})`;
      throw new Error(why);
    }
    return data;
  }
  const get = (path) => call("GET", path);
  const post = (path, body) => call("POST", path, body || {});

  function say(node, text, failed) {
    node.textContent = text;
    node.classList.toggle("bad", Boolean(failed));
  }

  // Every action's outcome shows in the notice under the header (and in
  // the action's own message line when it has one): nothing fails
  // silently.
  const notice = document.getElementById("notice");
  function tell(text, failed) {
    document.getElementById("notice-text").textContent = text;
    notice.classList.toggle("bad", Boolean(failed));
    notice.setAttribute("role", failed ? "alert" : "status");
    notice.hidden = false;
  }
  document.getElementById("notice-close").addEventListener("click", () => { notice.hidden = true; });

  // Runs an action; its failure is told, with what it was.
  async function act(what, action, messageNode) {
    try {
      const answer = await action();
      if (messageNode) say(messageNode, `${what}: done`);
      return answer;
    } catch (e) {
      const text = `${what} failed: ${e.message}`;
      tell(text, true);
      if (messageNode) say(messageNode, text, true);
      return undefined;
    }
  }

  // Runs loader once for a burst of changes, at most once every gap. A
  // change that arrives while the loader is reading may not be in what it
  // read, so it runs once more.
  const pending = new Map(); // name -> { again }
  function soon(name, loader) {
    const known = pending.get(name);
    if (known) { known.again = true; return; }
    const state = { again: false };
    pending.set(name, state);
    const gap = RELOAD_GAP_MS[name] || 150;
    const run = async () => {
      state.again = false;
      try {
        await loader();
      } catch (e) {
        if (!offline.since) tell(`reading the ${name} failed: ${e.message}`, true);
      }
      if (state.again) setTimeout(run, gap);
      else pending.delete(name);
    };
    setTimeout(run, gap);
  }

  // -- what the page holds ----------------------------------------------

  const rows = new Map();      // key -> row, in the order they came
  const order = [];            // the rows by time, oldest first
  const opened = new Set();    // keys of opened rows
  const sidUser = new Map();   // sid -> the token of the lookup that issued it
  const faultFields = new Map(); // fault id -> fields as added, for the rows it shaped
  const sessionsById = new Map();
  let pushRevision = null;     // the sessions' revision last read; null: read them all
  let selectedUser = null;
  let serverInstance = null;
  let lastNews = null;         // when the server last said anything (ms)
  let ports = {};              // the server's, by scheme, as its hello says
  let dataChanged = true;      // the data view is behind the server

  const before = (a, b) => a.time - b.time || (a.key < b.key ? -1 : a.key > b.key ? 1 : 0);

  // One exchange: a request log entry, or a message server session.
  function entryRow(entry) {
    const parsed = entry.parsed || {};
    const response = entry.response || {};
    const checks = parsed.checks || [];
    if (parsed.lookup && parsed.sid) sidUser.set(parsed.sid, parsed.token);
    const failedCheck = checks.some((c) => !c.passed);
    return {
      key: "entry-" + entry.id, id: entry.id, time: entry.time, service: entry.service,
      user: parsed.user !== undefined ? parsed.user : parsed.token,
      app: parsed.app, entry, checks, failedCheck,
      failure: failedCheck || response.status >= 400 ||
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

  // Where row goes in order: nearly always at the end.
  function place(row) {
    let at = order.length;
    while (at > 0 && before(order[at - 1], row) > 0) at--;
    return at;
  }

  const fresh = [];            // rows not drawn yet, in the order they came
  let redrawAll = true;        // the table must be drawn again from order

  function addRow(row) {
    const known = rows.get(row.key);
    if (known) {
      // A session that changed: same place, new content.
      const drawn = known.tr && known.tr.isConnected ? [known.tr, known.detail] : null;
      Object.assign(known, row, { tr: null, detail: null, haystack: null });
      if (drawn) replaceDrawn(known, ...drawn);
      return;
    }
    rows.set(row.key, row);
    const at = place(row);
    order.splice(at, 0, row);
    if (at !== order.length - 1 && following) redrawAll = true;
    noteChoices(row);
    // The oldest go a tenth at a time, not one by one with every new row.
    if (rows.size > MAX_ROWS + MAX_ROWS / 10) {
      for (const old of order.splice(0, rows.size - MAX_ROWS)) removeRow(old);
    }
    if (!following) waiting++;
    else fresh.push(row);
    // A page in the background draws nothing: past this many, it draws
    // whole when it is back.
    if (fresh.length > MAX_ROWS) { redrawAll = true; fresh.length = 0; }
    draw();
  }

  function forget(row) {
    rows.delete(row.key);
    opened.delete(row.key);
  }

  // A row let go, taken out of the table where it is drawn.
  function removeRow(row) {
    forget(row);
    if (row.tr && row.tr.isConnected) {
      if (passes(row)) matching--;
      row.tr.remove();
      if (row.detail) row.detail.remove();
    }
  }

  function dropRows(test) {
    let kept = 0;
    for (const row of order) {
      if (test(row)) removeRow(row);
      else order[kept++] = row;
    }
    if (kept < order.length) {
      order.length = kept;
      showCounts();
    }
  }

  // -- the log ------------------------------------------------------------

  const filters = {
    user: document.getElementById("filter-user"),
    app: document.getElementById("filter-app"),
    service: document.getElementById("filter-service"),
    result: document.getElementById("filter-result"),
  };
  const search = document.getElementById("log-search");
  const tbody = document.querySelector("#log-table tbody");
  const followButton = document.getElementById("log-follow");
  let following = true;
  let matching = 0;            // rows that pass, of all held
  let waiting = 0;             // rows that came while paused

  // All the text of a row and its request, once, for the search.
  function haystack(row) {
    if (row.haystack) return row.haystack;
    const parts = [row.id, row.service, row.user, row.app];
    for (const c of row.checks) parts.push(c.check, c.detail, ...Object.values(c.compared || {}));
    if (row.entry) {
      const e = row.entry;
      const response = e.response || {};
      parts.push(e.scheme, e.method, e.path, e.query, response.status, response.api_result,
        row.fault ? "fault #" + row.fault : "");
      for (const [key, value] of Object.entries((e.parsed || {}).params || {})) parts.push(`${key}=${value}`);
      for (const [name, value] of [...(e.headers || []), ...(response.headers || [])]) parts.push(`${name}:${value}`);
      for (const b64 of [e.body_b64, response.body_b64]) {
        const text = b64 ? asText(bytesOf(b64).subarray(0, SEARCHED_BODY)) : null;
        if (text) parts.push(text);
      }
    } else {
      const s = row.session;
      parts.push(s.sid, s.peer, s.handshake, s.connected ? "connected" : "closed by " + s.closed_by);
    }
    row.haystack = parts.filter((p) => p !== undefined && p !== null).join("\n").toLowerCase();
    return row.haystack;
  }

  function passes(row) {
    if (filters.user.value && row.user !== filters.user.value) return false;
    if (filters.app.value && row.app !== filters.app.value) return false;
    if (filters.service.value && row.service !== filters.service.value) return false;
    switch (filters.result.value) {
      case "failure": if (!row.failure) return false; break;
      case "check": if (!row.failedCheck) return false; break;
      case "fault": if (row.fault === null || row.fault === undefined) return false; break;
      case "ok": if (row.failure) return false; break;
      default: break;
    }
    const words = search.value.trim().toLowerCase();
    return !words || words.split(/\s+/).every((word) => haystack(row).includes(word));
  }

  const offered = new Map([[filters.user, new Set()], [filters.app, new Set()]]);
  function noteChoices(row) {
    for (const [select, value] of [[filters.user, row.user], [filters.app, row.app]]) {
      if (value === undefined || value === null || offered.get(select).has(value)) continue;
      offered.get(select).add(value);
      const options = [...select.options];
      const next = options.slice(1).find((o) => o.value > value);
      select.insertBefore(el("option", { value }, value), next || null);
    }
  }

  let frame = 0;
  let lastDraw = 0;
  let drawGap = DRAW_GAP_MS;
  let shownRows = SHOWN_ROWS;  // how many the table draws
  function draw() {
    if (frame) return;
    const wait = Math.max(0, lastDraw + drawGap - performance.now());
    frame = setTimeout(() => requestAnimationFrame(() => {
      const started = performance.now();
      lastDraw = started;
      drawLog();
      // What the draw cost, the frame after it included, sets the gap.
      requestAnimationFrame(() => {
        frame = 0;
        drawGap = Math.max(DRAW_GAP_MS, (performance.now() - started) / DRAW_SHARE);
        if (fresh.length || redrawAll) draw();
      });
    }), wait);
  }

  function logVisible() { return !document.getElementById("tab-log").hidden; }

  function drawLog() {
    if (!logVisible()) {
      // Drawn whole when the tab is shown.
      redrawAll = true;
      fresh.length = 0;
      return;
    }
    // A filter or a search while paused draws what is held, the waiting
    // rows too; the rows that come after wait again.
    if (redrawAll) { drawAll(); return; }
    if (!following) {
      showCounts();
      return;
    }
    // The new rows, newest first, on top of what is drawn.
    const nodes = [];
    let added = 0;
    for (let i = fresh.length - 1; i >= 0; i--) {
      const row = fresh[i];
      if (!rows.has(row.key) || !passes(row)) continue;
      matching++;
      if (added++ < shownRows) nodes.push(...rowNodes(row));
    }
    fresh.length = 0;
    if (nodes.length) {
      tbody.prepend(...nodes);
      trim();
    }
    showCounts();
  }

  function drawAll() {
    redrawAll = false;
    fresh.length = 0;
    waiting = 0;
    matching = 0;
    const nodes = [];
    for (let i = order.length - 1; i >= 0; i--) {
      const row = order[i];
      if (!passes(row)) continue;
      if (matching++ < shownRows) nodes.push(...rowNodes(row));
    }
    // Rows keep their elements from one drawing to the next, so a click
    // never lands on a row that was just replaced.
    tbody.replaceChildren(...nodes);
    showCounts();
  }

  function rowNodes(row) {
    row.tr = row.tr || logRow(row);
    if (!opened.has(row.key)) return [row.tr];
    row.detail = row.detail || detailRow(row);
    return [row.tr, row.detail];
  }

  // Only shownRows rows stay in the table; the oldest drawn go.
  function trim() {
    let count = 0;
    for (let node = tbody.firstElementChild; node; ) {
      const next = node.nextElementSibling;
      if (node.classList.contains("row") && ++count > shownRows) {
        while (node) { const after = node.nextElementSibling; node.remove(); node = after; }
        break;
      }
      node = next;
    }
  }

  function replaceDrawn(row, drawn, detail) {
    const [tr, newDetail] = rowNodes(row);
    const focused = document.activeElement === drawn;
    drawn.replaceWith(tr);
    if (detail && detail.isConnected) {
      if (newDetail) detail.replaceWith(newDetail); else detail.remove();
    } else if (newDetail) {
      tr.after(newDetail);
    }
    if (focused) tr.focus();
  }

  function showCounts() {
    const total = rows.size;
    document.getElementById("log-empty").hidden = total > 0;
    document.getElementById("log-none").hidden = total === 0 || matching > 0;
    const more = document.getElementById("log-more");
    more.hidden = matching <= shownRows;
    more.textContent = `Show ${Math.min(SHOWN_ROWS, matching - shownRows)} older rows (${shownRows} of ${matching} drawn)`;
    document.getElementById("log-count").textContent =
      matching === total ? `${plural(total, "exchange")}` : `${matching} of ${plural(total, "exchange")}`;
    followButton.textContent = following ? "Following" : waiting ? `Paused \u00b7 ${waiting} new` : "Paused";
    followButton.setAttribute("aria-pressed", String(following));
  }

  document.getElementById("log-more").addEventListener("click", () => {
    shownRows += SHOWN_ROWS;
    redrawAll = true;
    drawLog();
  });

  followButton.addEventListener("click", () => {
    following = !following;
    if (following) redrawAll = true;
    draw();
    showCounts();
  });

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

  function checkBadges(row) {
    return row.checks.map((c) => el("span", { class: "badge " + (c.passed ? "good" : "bad"), title: c.detail },
      (c.passed ? "\u2713 " : "\u2717 ") + c.check));
  }

  // A row is a copy of this one, filled in: cheaper than making each cell
  // anew, a thousand times a second under load.
  const ROW_CELLS = ["num", "time col-time", "service", "request", "user", "status", "result col-result",
    "verify col-verify", "num col-bytes", "checks", "fault col-fault"];
  const rowTemplate = el("tr", {}, ROW_CELLS.map((c) => el("td", { class: c })));

  function logRow(row) {
    let classes = "row";
    if (row.failedCheck) classes += " failed";
    else if (row.failure) classes += " error";
    if (opened.has(row.key)) classes += " open";
    const tr = rowTemplate.cloneNode(true);
    tr.className = classes;
    tr.tabIndex = 0;
    tr.setAttribute("aria-expanded", String(opened.has(row.key)));
    tr.dataset.key = row.key;
    const [id, time, service, request, user, status, result, verify, bytes, checks, fault] = tr.children;
    user.textContent = row.user === undefined || row.user === null ? "" : row.user;
    checks.append(...checkBadges(row));
    if (row.entry) {
      const entry = row.entry;
      const response = entry.response || {};
      const params = Object.entries((entry.parsed || {}).params || {});
      const digest = header(response.headers, "API-VERIFY");
      id.textContent = entry.id;
      time.textContent = clock(entry.time);
      service.textContent = entry.service || "";
      request.append(el("div", { class: "target" }, `${entry.scheme} ${entry.method} ${entry.path}`));
      if (params.length) request.append(queryPairs(params));
      status.textContent = response.status;
      result.textContent = response.api_result === null || response.api_result === undefined ? "" : response.api_result;
      if (digest) { verify.textContent = short(digest, 10); verify.title = digest; }
      bytes.textContent = response.body_length;
      if (row.fault) fault.append(el("span", { class: "badge fault" }, "fault #" + row.fault));
    } else {
      const s = row.session;
      id.textContent = "s" + s.id;
      time.textContent = clock(s.connected_at);
      service.textContent = "message server";
      request.append(el("div", { class: "target" }, `push session ${s.id} from ${s.peer}`),
        queryPairs([["sid", s.sid === null ? "(none)" : s.sid], ["handshake", s.handshake]]));
      status.textContent = s.connected ? "connected" : "closed by " + s.closed_by;
      bytes.textContent = s.bytes_sent;
    }
    return tr;
  }

  // One listener for every row, so a row costs no closures of its own.
  tbody.addEventListener("click", (event) => {
    const tr = event.target.closest("tr.row");
    if (tr && tr.parentNode === tbody) toggle(tr.dataset.key);
  });
  tbody.addEventListener("keydown", (event) => {
    if (event.target.parentNode === tbody && event.target.classList.contains("row")) rowKey(event, event.target.dataset.key);
  });

  // Opens or closes one row where it is; nothing else is drawn again.
  function toggle(key) {
    const row = rows.get(key);
    if (!row) return;
    if (opened.has(key)) opened.delete(key); else opened.add(key);
    const isOpen = opened.has(key);
    const tr = row.tr;
    if (!tr) return;
    tr.classList.toggle("open", isOpen);
    tr.setAttribute("aria-expanded", String(isOpen));
    if (isOpen) {
      row.detail = row.detail || detailRow(row);
      tr.after(row.detail);
      if (row.entry && row.entry.bodies_cut) wholeEntry(row);
    } else if (row.detail) {
      row.detail.remove();
    }
  }

  // The live log has large bodies cut; an opened row reads its whole
  // entry, and shows it in place of the cut one.
  async function wholeEntry(row) {
    let whole = null;
    try {
      const { entries } = await get(`/admin/log?since=${row.id - 1}&limit=1`);
      whole = entries.find((e) => e.id === row.id) || null;
    } catch (e) {
      tell(`reading entry #${row.id} failed: ${e.message}`, true);
    }
    if (!whole) {
      if (row.detail) row.detail.querySelector("td").prepend(el("p", { class: "bad" },
        `The server holds entry #${row.id} no longer: its bodies show their first ${Math.floor(CUT_BODY_B64 * 3 / 4)} bytes only.`));
      return;
    }
    row.entry = whole;
    row.haystack = null;
    const old = row.detail;
    row.detail = detailRow(row);
    if (old && old.isConnected && opened.has(row.key)) old.replaceWith(row.detail);
  }

  function rowKey(event, key) {
    const tr = event.target;
    const step = (from, forward) => {
      let node = forward ? from.nextElementSibling : from.previousElementSibling;
      while (node && !node.classList.contains("row")) node = forward ? node.nextElementSibling : node.previousElementSibling;
      return node;
    };
    let target = null;
    switch (event.key) {
      case "Enter": case " ": event.preventDefault(); toggle(key); return;
      case "ArrowDown": target = step(tr, true); break;
      case "ArrowUp": target = step(tr, false); break;
      case "Home": target = tbody.querySelector("tr.row"); break;
      case "End": target = [...tbody.querySelectorAll("tr.row")].pop(); break;
      default: return;
    }
    event.preventDefault();
    if (target) target.focus();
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

  // -- a request as a curl command ----------------------------------------

  function shellQuote(text) { return "'" + String(text).replace(/'/g, "'\\''") + "'"; }

  // The request as the server received it, for a shell: the same method,
  // target, headers (Host too) and body, to the port it came in on. HTTPS
  // needs the server's test CA (ca.pem of its certificate directory).
  function curlCommand(entry) {
    const target = entry.path + (entry.query ? "?" + entry.query : "");
    const port = ports[entry.scheme] || (entry.scheme === "http" ? location.port : null);
    const authority = location.hostname.includes(":") ? `[${location.hostname}]` : location.hostname;
    const parts = ["curl", "-sS", "-i", "--globoff", "--path-as-is"];
    if (entry.http_version === "HTTP/1.0") parts.push("--http1.0");
    if (entry.scheme === "https") parts.push("--cacert", "ca.pem");
    parts.push("-X", entry.method);
    const skipped = new Set(["content-length", "connection"]);
    let hasType = false;
    for (const [name, value] of entry.headers || []) {
      const lower = name.trim().toLowerCase();
      if (skipped.has(lower)) continue;
      if (lower === "content-type") hasType = true;
      parts.push("-H", shellQuote(`${name}:${value}`));
    }
    const bytes = bytesOf(entry.body_b64);
    const sendsBody = bytes.length > 0 || header(entry.headers, "Content-Length") !== null;
    let input = null;
    if (sendsBody) {
      // curl would add a form type of its own.
      if (!hasType) parts.push("-H", shellQuote("Content-Type:"));
      const text = asText(bytes);
      if (text !== null || bytes.length === 0) {
        parts.push("--data-binary", shellQuote(text || ""));
      } else {
        parts.push("--data-binary", "@-");
        input = entry.body_b64;
      }
    }
    parts.push(shellQuote(`${entry.scheme}://${authority}${port ? ":" + port : ""}${target}`));
    let command = parts.join(" ");
    if (input !== null) command = `printf %s ${shellQuote(input)} | base64 -d | ${command}`;
    if (entry.body_truncated) command = `# the log kept only the first ${bytes.length} of ${entry.body_length} body bytes\n` + command;
    return command;
  }

  function curlView(entry) {
    const command = curlCommand(entry);
    const message = el("span", { class: "muted", role: "status" });
    const copy = el("button", { type: "button", class: "copy-curl", on: { click: async () => {
      try {
        await navigator.clipboard.writeText(command);
        say(message, "copied");
      } catch (e) {
        say(message, "the browser refused the clipboard: select the command below and copy it", true);
        details.open = true;
      }
    } } }, "Copy as curl");
    const details = el("details", { class: "curl" }, el("summary", {}, "as a curl command"),
      el("pre", { class: "curl-command" }, command));
    return el("div", { class: "curl-box" }, copy, " ", message, details);
  }

  function detailRow(row) {
    const cell = el("td", { colspan: LOG_COLUMNS });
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
        curlView(entry),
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

  document.getElementById("log-clear").addEventListener("click", () =>
    act("clearing the log", () => post("/admin/log/clear")));
  // A new choice starts again from the newest rows.
  const refilter = () => { shownRows = SHOWN_ROWS; redrawAll = true; drawLog(); };
  for (const select of Object.values(filters)) select.addEventListener("change", refilter);
  search.addEventListener("input", () => { shownRows = SHOWN_ROWS; redrawAll = true; draw(); });
  document.getElementById("log-filters").addEventListener("submit", (e) => e.preventDefault());

  // -- the live stream and a server that went away ----------------------------

  const offline = { since: null };

  function showOffline() {
    const banner = document.getElementById("offline");
    if (offline.since === null) {
      banner.hidden = true;
      document.body.classList.remove("server-gone");
      return;
    }
    const last = lastNews === null ? "nothing yet" : clock(lastNews / 1000);
    banner.textContent = `The server at ${location.host} is not answering (since ${clock(offline.since / 1000)}). ` +
      `What you see is what it last said, at ${last}; actions fail until it is back, and the page reconnects by itself.`;
    banner.hidden = false;
    document.body.classList.add("server-gone");
  }

  function connect() {
    const state = document.getElementById("connection");
    // Bodies over 4 KiB come cut: an opened row reads the rest.
    const source = new EventSource("events?cut=1");
    source.addEventListener("open", () => {
      state.textContent = "live"; state.className = "connection live";
    });
    source.addEventListener("error", () => {
      state.textContent = "server gone"; state.className = "connection down";
      if (offline.since === null) offline.since = Date.now();
      showOffline();
    });
    source.addEventListener("hello", (e) => {
      const hello = JSON.parse(e.data);
      const instance = hello.instance;
      ports = hello.ports || {};
      lastNews = Date.now();
      offline.since = null;
      showOffline();
      if (serverInstance !== null && instance !== serverInstance) {
        // Another run of the server: what the page holds is from the last one.
        for (const row of order) forget(row);
        order.length = 0;
        sidUser.clear(); faultFields.clear(); sessionsById.clear(); sessionRows.clear();
        pushRevision = null;
        selectedUser = null;
        clear(document.getElementById("user-detail"));
        redrawAll = true;
        draw();
      }
      serverInstance = instance;
    });
    source.addEventListener("entry", (e) => { lastNews = Date.now(); addRow(entryRow(JSON.parse(e.data))); });
    source.addEventListener("changed", (e) => {
      lastNews = Date.now();
      const news = JSON.parse(e.data);
      dropRows((row) => row.entry && row.id < news.log_first);
      const topics = new Set(news.topics);
      if (topics.has("faults")) soon("faults", loadFaults);
      if (topics.has("push")) soon("push", loadSessions);
      // The data view is read while it is shown, and once when it is
      // shown again after a change: a busy server's uploads are not read
      // back for a tab nobody looks at.
      if (topics.has("data")) {
        if (document.getElementById("tab-data").hidden) dataChanged = true;
        else soon("data", loadData);
      }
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
      const choose = () => { selectedUser = u.qt; soon("data", loadData); };
      body.append(el("tr", { class: "clickable" + (u.qt === selectedUser ? " selected" : ""), tabindex: "0",
        "aria-selected": String(u.qt === selectedUser), dataset: { qt: u.qt },
        on: { click: choose, keydown: (e) => { if (e.key === "Enter" || e.key === " ") { e.preventDefault(); choose(); } } } },
        el("td", {}, u.user), el("td", { class: "num" }, u.series), el("td", { class: "num" }, u.switches),
        el("td", { class: "num" }, u.strings), el("td", {}, u.has_key ? "stored" : "none")));
    }
    document.getElementById("users-empty").hidden = users.length > 0;
    if (selectedUser !== null) await loadUser(selectedUser);
  }

  function deleteButton(what, item, label) {
    return el("button", { type: "button", class: "delete", dataset: { what }, "aria-label": label,
      on: { click: () => act(label, () => post("/admin/delete", Object.assign({ what }, item)),
        document.getElementById("data-message")) } }, "Delete");
  }

  async function loadUser(qt) {
    const u = await get("/admin/user?qt=" + encodeURIComponent(qt));
    const who = { qt: u.qt };
    const box = clear(document.getElementById("user-detail"));
    box.append(el("h2", {}, "User ", el("span", { class: "mono" }, u.user)),
      el("p", {}, "user key: ", el("strong", { id: "user-key-state" }, u.has_key ? "stored" : "none"),
        el("span", { class: "muted" }, " (the key itself is shown nowhere here) "),
        u.has_key ? deleteButton("key", who, `deleting the key of ${u.user}`) : null));
    box.append(el("h3", {}, "Data units"));
    if (!u.series.length) box.append(el("p", { class: "muted" }, "none"));
    for (const series of u.series) {
      box.append(el("h4", {}, "app ", el("span", { class: "mono" }, series.app), ` \u00b7 last version ${series.last_version}`));
      const table = el("table", { class: "grid units" }, el("tr", {}, el("th", {}, "version"), el("th", {}, "record"),
        el("th", {}, "bytes"), el("th", {}, "md5"), el("th", {}, "data"), el("th", {})));
      for (const unit of series.units) {
        table.append(el("tr", { dataset: { version: unit.version } }, el("td", { class: "num" }, unit.version),
          el("td", { class: "mono" }, unit.record.header.join(" "), el("div", { class: "muted" }, `record of ${unit.record.length} bytes`)),
          el("td", { class: "num" }, unit.length), el("td", { class: "mono md5" }, unit.md5),
          el("td", {}, dataView(bytesOf(unit.data_b64)), unit.data_truncated ? el("div", { class: "muted" }, "(the start only)") : null),
          el("td", {}, deleteButton("unit", Object.assign({ app_escaped: series.app_escaped, version: unit.version }, who),
            `deleting version ${unit.version} of ${series.app}`))));
      }
      box.append(el("div", { class: "scroll" }, table));
    }
    const settings = (list, what, value) => {
      const table = el("table", { class: "grid settings" });
      for (const item of list) {
        table.append(el("tr", { dataset: { app: item.app } }, el("th", {}, item.app), el("td", { class: "mono" }, value(item)),
          el("td", {}, deleteButton(what, Object.assign({ app: item.app }, who), `deleting the ${what} of ${item.app}`))));
      }
      return table;
    };
    box.append(el("h3", {}, "Switches"), u.switches.length ? settings(u.switches, "switch", (s) => String(s.status)) : el("p", { class: "muted" }, "none"));
    box.append(el("h3", {}, "Strings"), u.strings.length ? settings(u.strings, "string", (s) => s.value) : el("p", { class: "muted" }, "none"));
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
      const answer = await act(path, () => post(path, build(form.elements)), message);
      if (answer !== undefined) say(message, `${path}: ${JSON.stringify(answer)}`);
    });
  }
  seedForm("seed-unit", "/admin/units", (f) => ({ user: f.user.value, app: f.app.value, type: Number(f.type.value), data_text: f.data_text.value }));
  seedForm("seed-switch", "/admin/switches", (f) => ({ user: f.user.value, app: f.app.value, status: Number(f.status.value) }));
  seedForm("seed-string", "/admin/strings", (f) => ({ user: f.user.value, app: f.app.value, value: f.value.value }));
  document.getElementById("reset-server").addEventListener("click", async () => {
    if (!window.confirm("Forget every user's data, the stamps, the faults and the log?")) return;
    const message = document.getElementById("data-message");
    if (await act("resetting the server", () => post("/admin/reset"), message) === undefined) return;
    selectedUser = null;
    clear(document.getElementById("user-detail"));
    say(message, "the server was reset");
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
        el("td", {}, el("button", { type: "button", class: "remove", "aria-label": `Remove fault ${f.id}`,
          on: { click: () => act(`removing fault #${f.id}`, () => post("/admin/faults/remove", { id: f.id }),
            document.getElementById("fault-message")) } }, "Remove"))));
    }
    document.getElementById("faults-empty").hidden = faults.length > 0;
  }

  document.getElementById("faults-clear").addEventListener("click", () =>
    act("clearing every fault", () => post("/admin/faults/clear"), document.getElementById("fault-message")));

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

  // The common faults, as a start for the form: each fills it in, to be
  // changed or added as it is.
  const PRESETS = [
    { id: "stamp-expired", label: "Stamp expired", what: "the next data call answers 1002 with the current stamp, as an expired stamp does",
      fields: { match: { a: "increment" }, result: "1002" } },
    { id: "server-error", label: "HTTP 500", what: "the next request answers HTTP 500",
      fields: { status: "500" } },
    { id: "slow-answer", label: "Slow answer", what: "the next request waits 5 s before its answer",
      fields: { delay_ms: "5000" } },
    { id: "cut-body", label: "Cut body", what: "the next answer stops after 5 body bytes and the connection is cut",
      fields: { drop_after: "5" } },
  ];

  function fillFaultForm(fields) {
    const form = document.getElementById("fault-form");
    for (const input of form.querySelectorAll("input, select, textarea")) input.value = "";
    for (const [name, value] of Object.entries(fields)) {
      if (name === "match") {
        for (const [key, text] of Object.entries(value)) {
          const input = document.getElementById(`fault-match-${key}`);
          if (input) input.value = text;
        }
      } else {
        const input = document.getElementById("fault-" + name);
        if (input) input.value = value;
      }
    }
  }

  async function buildFaultForm() {
    const { fields, match_values: matchValues = {} } = await get("/admin/faults/fields");
    const form = clear(document.getElementById("fault-form"));
    for (const field of fields) {
      const hint = [field.what, field.low !== undefined ? `${field.low} to ${field.high}` : null,
        field.default !== undefined ? `default ${field.default}` : null].filter(Boolean).join("; ");
      const id = "fault-" + field.name;
      let input;
      if (field.kind === "match") {
        // A key with a known set of values is a choice of them, so a typo
        // cannot be made here.
        input = el("span", { class: "match" }, field.choices.map((key) => el("label", {}, key,
          matchValues[key] ? el("select", { id: `fault-match-${key}`, dataset: { match: key } },
            el("option", { value: "" }, "any"), matchValues[key].map((v) => el("option", {}, v)))
            : el("input", { id: `fault-match-${key}`, dataset: { match: key }, size: 10, placeholder: key === "path" ? "/api.php" : "" }))));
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
          for (const input of div.querySelectorAll("input, select")) if (input.value !== "") match[input.dataset.match] = input.value;
          if (Object.keys(match).length) fault.match = match;
          continue;
        }
        const value = div.querySelector("input, select, textarea").value;
        if (value !== "") fault[field] = FIELD_READERS[kind](value);
      }
      const message = document.getElementById("fault-message");
      const answer = await act("adding the fault", () => post("/admin/faults", fault), message);
      if (answer !== undefined) say(message, `fault #${answer.ids.join(", #")} added: ${JSON.stringify(fault)}`);
    });
    const presets = clear(document.getElementById("fault-presets"));
    presets.append(el("span", { class: "muted" }, "Presets: "));
    for (const preset of PRESETS) {
      presets.append(el("button", { type: "button", id: "preset-" + preset.id, title: preset.what,
        on: { click: () => { fillFaultForm(preset.fields); say(document.getElementById("fault-message"), `${preset.label}: ${preset.what}; change it or add it as it is`); } } },
      preset.label));
    }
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
      on: { click: () => act(`closing session ${s.id}`, () => post("/admin/push/close", { sid: s.sid }),
        document.getElementById("push-result")) } },
    "Close from the server") : "";
    return el("tr", { dataset: { session: s.id } },
      el("td", { class: "num" }, s.id), el("td", { class: "mono" }, s.sid === null ? "(none)" : s.sid),
      el("td", {}, sidUser.get(s.sid) || ""), el("td", {}, s.peer),
      el("td", { class: s.connected ? "good" : "" }, s.connected ? "connected" : "closed by " + s.closed_by),
      el("td", {}, s.handshake_valid ? (s.sid_issued ? "valid, sid issued" : "valid, sid not issued") : "none or invalid"),
      el("td", { class: "num" }, s.bytes_sent), el("td", {}, clock(s.connected_at)),
      el("td", {}, close));
  }

  // Reads the sessions that changed since the last read, and drops those
  // the server let go.
  async function loadSessions() {
    const answer = await get("/admin/push/sessions" + (pushRevision === null ? "" : `?since=${pushRevision}`));
    if (pushRevision === null) sessionsById.clear();
    for (const s of answer.sessions) {
      sessionsById.set(s.id, s);
      addRow(sessionRow(s));
    }
    if (answer.ids) {
      const kept = new Set(answer.ids);
      for (const id of [...sessionsById.keys()]) {
        if (!kept.has(id)) { sessionsById.delete(id); sessionRows.delete(id); }
      }
      dropRows((row) => row.session && !kept.has(row.id));
    }
    pushRevision = answer.revision === undefined ? null : answer.revision;
    const sessions = [...sessionsById.values()].sort((a, b) => a.id - b.id);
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
  }

  document.getElementById("push-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const result = document.getElementById("push-result");
    const request = { ids: document.getElementById("push-ids").value };
    const sid = document.getElementById("push-session").value;
    if (sid) request.sid = sid;
    const a = await act("sending", () => post("/admin/push/send", request), result);
    if (a === undefined) return;
    clear(result).classList.remove("bad");
    result.append(el("p", { id: "push-written" }, `session ${a.session} (sid ${a.sid}): wrote ${a.written} bytes in ${a.writes.length} write${a.writes.length === 1 ? "" : "s"}`),
      el("pre", { class: "hex" }, hexDump(new Uint8Array((a.round_hex.match(/../g) || []).map((h) => parseInt(h, 16))))));
  });

  // -- tabs and start -----------------------------------------------------

  const tabs = [...document.querySelectorAll('nav [role="tab"]')];
  function showTab(button, focus) {
    for (const b of tabs) {
      const chosen = b === button;
      b.classList.toggle("active", chosen);
      b.setAttribute("aria-selected", String(chosen));
      b.tabIndex = chosen ? 0 : -1;
    }
    for (const tab of document.querySelectorAll(".tab")) tab.hidden = tab.id !== "tab-" + button.dataset.tab;
    if (focus) button.focus();
    if (button.dataset.tab === "log") { redrawAll = true; drawLog(); }
    if (button.dataset.tab === "data" && dataChanged) {
      dataChanged = false;
      loadData().catch((e) => tell(`reading the data failed: ${e.message}`, true));
    }
  }
  for (const button of tabs) {
    button.addEventListener("click", () => showTab(button, false));
    button.addEventListener("keydown", (e) => {
      const at = tabs.indexOf(button);
      const to = { ArrowRight: at + 1, ArrowLeft: at - 1, Home: 0, End: tabs.length - 1 }[e.key];
      if (to === undefined) return;
      e.preventDefault();
      showTab(tabs[(to + tabs.length) % tabs.length], true);
    });
  }

  buildFaultForm().catch((e) => say(document.getElementById("fault-message"), e.message, true));
  connect();
})();
