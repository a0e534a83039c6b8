// Control window script: fills the page from the program's commands and pushed
// events, and turns clicks into commands. Everything it knows about the program
// comes through the bridge below.
'use strict';

(function () {
  const MAX_LINES = 1000;
  const POLL_MS = 5000;
  const TOGGLE_POLL_MS = 800;
  const RESTART_POLL_MS = 1200;
  const TOAST_MS = 2200;
  const DEFAULT_DOCS_URL = 'https://vormant.com/tessaro/docs';
  const STOPPED_NOTE = 'The server is stopped — the Figma plugin cannot convert anything right now.';

  // ---- Bridge: the only place that touches the shell's injected object. ----

  const bridge = window.tessaro;

  function invoke(name, args) {
    if (!bridge || typeof bridge.invoke !== 'function') {
      return Promise.reject('Tessaro bridge unavailable');
    }
    try {
      return Promise.resolve(bridge.invoke(name, args || {}));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function listen(event, handler) {
    if (!bridge || typeof bridge.listen !== 'function') return function () {};
    return bridge.listen(event, handler);
  }

  // ---- Elements and page state. ----

  const $ = (id) => document.getElementById(id);
  const el = {
    version: $('version'),
    pill: $('statusPill'),
    statusText: $('statusText'),
    toggle: $('toggleServer'),
    serverUrl: $('serverUrl'),
    browserPath: $('browserPath'),
    usageLine: $('usageLine'),
    note: $('serverNote'),
    filters: $('filters'),
    follow: $('follow'),
    log: $('log'),
    logEmpty: $('logEmpty'),
    logSummary: $('logSummary'),
    manifestPath: $('manifestPath'),
    extensionPath: $('extensionPath'),
    browserOverride: $('browserOverride'),
    autostart: $('autostart'),
    toast: $('toast'),
  };
  const tabButtons = Array.from(document.querySelectorAll('#tabs .tab-btn[data-view]'));
  const views = Array.from(document.querySelectorAll('main > .view'));

  let info = null;
  // Set by the first pushed status: it is newer than the one in the info
  // report whenever it arrives before that answer, since the page listens
  // before it asks.
  let statusPushed = false;
  let filter = 'all';
  let running = false;
  // Counts the statuses applied. A health answer is shown only when no status
  // came between its request and its arrival: otherwise it may describe a
  // server that has stopped since, or whatever took the port after it.
  let statusEpoch = 0;
  let docsUrl = DEFAULT_DOCS_URL;
  let toastTimer = null;

  function errorText(err) {
    if (typeof err === 'string') return err;
    if (err && typeof err.message === 'string') return err.message;
    return String(err);
  }

  function present(value) {
    return value !== undefined && value !== null && value !== '';
  }

  // ---- Toast. ----

  function toast(message) {
    el.toast.textContent = message;
    el.toast.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => {
      el.toast.hidden = true;
      toastTimer = null;
    }, TOAST_MS);
  }

  // ---- Server status. ----

  // The pill and the banner sit in live regions. WebKitGTK tells assistive
  // technology nothing when a label or a text changes, only when an exposed
  // element is inserted into a live region: so each change puts in a fresh
  // element, and an unchanged status puts in none.

  function setStatusWord(word) {
    el.statusText.textContent = word;
    if (el.pill.getAttribute('aria-label') === word) return;
    el.pill.setAttribute('aria-label', word);
    const dot = document.createElement('i');
    dot.setAttribute('role', 'img');
    dot.setAttribute('aria-label', word);
    el.pill.querySelector('i').replaceWith(dot);
  }

  function setNote(text, shown) {
    if (!shown) {
      el.note.textContent = text;
      el.note.hidden = true;
      return;
    }
    if (!el.note.hidden && el.note.textContent === text) return;
    const note = el.note.cloneNode(false);
    note.textContent = text;
    note.hidden = false;
    el.note.replaceWith(note);
    el.note = note;
  }

  function applyStatus(status) {
    const s = status && typeof status === 'object' ? status : {};
    running = Boolean(s.running);
    statusEpoch += 1;
    // An address from the last server's report is not the next one's: only
    // an answer given under this status may set it again.
    docsUrl = DEFAULT_DOCS_URL;

    el.pill.className = running ? 'status running' : 'status stopped';
    setStatusWord(running ? 'Running' : 'Stopped');

    // Starting is the emphasised action while stopped.
    el.toggle.textContent = running ? 'Stop' : 'Start';
    el.toggle.className = running ? 'btn' : 'btn primary';

    el.serverUrl.textContent = 'http://localhost:' + (present(s.port) ? s.port : 3847);

    setNote(typeof s.last_exit === 'string' && s.last_exit !== '' ? s.last_exit : STOPPED_NOTE, !running);
  }

  // ---- Health report. ----

  function applyHealth(report) {
    if (report === null || report === undefined) {
      // Keeps whatever colour the tile had: only the text says there is no report.
      el.browserPath.textContent = running ? 'checking…' : 'server stopped';
      el.usageLine.textContent = '—';
      return;
    }
    const r = typeof report === 'object' ? report : {};

    const contact = r.contact && typeof r.contact === 'object' ? r.contact : {};
    if (typeof contact.docs === 'string' && contact.docs.startsWith('https://')) docsUrl = contact.docs;

    const browser = r.browser && typeof r.browser === 'object' ? r.browser : {};
    if (browser.found === true) {
      el.browserPath.textContent = present(browser.path) ? String(browser.path) : '';
      el.browserPath.style.color = '';
    } else {
      el.browserPath.textContent = present(browser.error) ? String(browser.error) : 'not found — install Chrome or Edge';
      el.browserPath.style.color = 'var(--error-color)';
    }

    const usage = r.usage && typeof r.usage === 'object' ? r.usage : {};
    let count = 0;
    if (usage.used !== undefined && usage.used !== null) count = usage.used;
    else if (usage.today !== undefined && usage.today !== null) count = usage.today;
    el.usageLine.textContent = count + ' — unlimited';
  }

  function pollHealth() {
    if (!running) {
      applyHealth(null);
      return;
    }
    // Among answers for the current status the one that arrives last wins;
    // a status event polls again at once, so a dropped answer is replaced.
    const askedAt = statusEpoch;
    invoke('get_health').then((report) => {
      if (askedAt === statusEpoch) applyHealth(report);
    }, () => {});
  }

  // ---- Log list. ----
  //
  // Pushed entries are queued in arrival order and turned into DOM at the next
  // animation frame, which is as often as anyone can see them: one change of
  // the list, and so one paint, per frame at most, however many events came.
  // Entries that the 1000-line bound would evict before they could be painted
  // are never built. The program sends a page that keeps up at most a few
  // batches a second, each with no more than the list keeps, so a frame builds
  // everything that waits and nothing is left for later frames.
  // Anything that reads the list (Copy, Clear, the filters, showing the
  // Dashboard) flushes the whole queue first, so it sees exactly what adding
  // each line on its own would have given.

  let pending = [];
  let flushQueued = false;
  let scrollQueued = false;

  const lineTemplate = document.createElement('div');
  lineTemplate.innerHTML = '<span class="t"></span><span class="tag"></span><span class="msg"></span>';
  // An item of the log region: engines that drop grid cells still read it.
  lineTemplate.setAttribute('role', 'listitem');

  function messageOf(text, tag) {
    if (tag === '') return text;
    const bracketed = '[' + tag + ']';
    const at = text.indexOf(bracketed);
    const rest = at < 0 ? text : text.slice(0, at) + text.slice(at + bracketed.length);
    return rest.trim();
  }

  function asText(value) {
    return value === undefined || value === null ? '' : String(value);
  }

  // Sets a cell's text, as the data of the text node it already has where it
  // can: a change of text, not a new node.
  function setCellText(cell, text) {
    const node = cell.firstChild;
    if (node !== null && node.nodeType === Node.TEXT_NODE && node.nextSibling === null) {
      if (node.data !== text) node.data = text;
    } else {
      cell.textContent = text;
    }
  }

  // Makes `line` (new or reused) show `entry`. Attributes are set only when
  // they change, so a reused line whose level stays keeps its style.
  function fillLine(line, entry) {
    const level = asText(entry.level);
    const tag = asText(entry.tag);
    // Only a plain word may become a class; anything else still filters by data-level.
    const className = /^[A-Za-z]+$/.test(level) ? 'line ' + level : 'line';
    if (line.className !== className) line.className = className;
    if (line.getAttribute('data-level') !== level) line.setAttribute('data-level', level);
    const hide = filter !== 'all' && level !== filter;
    if (line.hidden !== hide) line.hidden = hide;
    // Plain text only: log lines are never interpreted as markup.
    setCellText(line.children[0], asText(entry.ts));
    setCellText(line.children[1], tag);
    setCellText(line.children[2], messageOf(asText(entry.text), tag));
  }

  function buildLine(entry) {
    const line = lineTemplate.cloneNode(true);
    fillLine(line, entry);
    return line;
  }

  function trimLog() {
    let excess = el.log.childElementCount - MAX_LINES;
    while (excess-- > 0) el.log.firstElementChild.remove();
  }

  function scrollLogToBottom() {
    el.log.scrollTop = el.log.scrollHeight;
  }

  function flushLog(inFrame) {
    flushQueued = false;
    if (pending.length === 0) return;
    const keep = pending.length > MAX_LINES ? pending.slice(-MAX_LINES) : pending;
    pending = [];
    if (keep.length >= MAX_LINES) {
      // A full list's worth takes the place of every line: the lines there
      // are show the new entries in order, and only the missing ones are
      // built. New elements cost the engine their style and layout; a new
      // text in a line it already has costs far less, above all in the many
      // lines out of view.
      let i = 0;
      for (const line of el.log.children) fillLine(line, keep[i++]);
      if (i < keep.length) {
        const fragment = document.createDocumentFragment();
        for (; i < keep.length; i++) fragment.appendChild(buildLine(keep[i]));
        el.log.appendChild(fragment);
      }
    } else {
      const fragment = document.createDocumentFragment();
      for (const entry of keep) fragment.appendChild(buildLine(entry));
      el.log.appendChild(fragment);
      trimLog();
    }
    el.logEmpty.hidden = true;
    if (!el.follow.checked) return;
    // Inside a frame the layout this forces is the one the frame needs anyway.
    if (inFrame) scrollLogToBottom();
    else queueScroll();
  }

  function queueFlush() {
    if (flushQueued) return;
    flushQueued = true;
    requestAnimationFrame(() => {
      if (flushQueued) flushLog(true);
    });
  }

  function addLine(entry) {
    pending.push(entry && typeof entry === 'object' ? entry : {});
    // While no frame is drawn (a hidden window) only the newest entries can survive.
    if (pending.length >= 2 * MAX_LINES) pending = pending.slice(-MAX_LINES);
    queueFlush();
  }

  function queueScroll() {
    if (scrollQueued) return;
    scrollQueued = true;
    requestAnimationFrame(() => {
      scrollQueued = false;
      // Re-read the box: "Follow" may have been cleared since the lines came in.
      if (el.follow.checked) scrollLogToBottom();
    });
  }

  // ---- Log summary for assistive technology. ----
  //
  // The log region stays quiet: a live event per line would drown a screen
  // reader during a flood. Instead, while the window has focus, a short count
  // of the lines that came in goes out at most once a second. Lines that come
  // in while the window is hidden or in the background are not counted.

  const SUMMARY_MS = 1000;
  let unannounced = { lines: 0, warn: 0, error: 0 };
  let summaryTimer = null;
  let lastSummaryAt = -Infinity;

  function attended() {
    return !document.hidden && document.hasFocus();
  }

  function forgetUnannounced() {
    unannounced = { lines: 0, warn: 0, error: 0 };
    clearTimeout(summaryTimer);
    summaryTimer = null;
  }

  function counted(n, one, many) {
    return n + ' ' + (n === 1 ? one : many);
  }

  function announceLines() {
    summaryTimer = null;
    const { lines, warn, error } = unannounced;
    unannounced = { lines: 0, warn: 0, error: 0 };
    if (lines === 0 || !attended()) return;
    lastSummaryAt = performance.now();
    let text = counted(lines, 'new log line', 'new log lines');
    if (error > 0) text += ', ' + counted(error, 'error', 'errors');
    if (warn > 0) text += ', ' + counted(warn, 'warning', 'warnings');
    const note = document.createElement('i');
    note.setAttribute('role', 'img');
    note.setAttribute('aria-label', text);
    el.logSummary.replaceChildren(note);
  }

  function summarizeLine(entry) {
    if (!attended()) return;
    unannounced.lines += 1;
    if (entry && entry.level === 'warn') unannounced.warn += 1;
    if (entry && entry.level === 'error') unannounced.error += 1;
    if (summaryTimer !== null) return;
    summaryTimer = setTimeout(announceLines, Math.max(0, lastSummaryAt + SUMMARY_MS - performance.now()));
  }

  window.addEventListener('blur', forgetUnannounced);
  document.addEventListener('visibilitychange', () => {
    if (document.hidden) forgetUnannounced();
  });

  // Entries pushed while the start-up sequence waits for the backlog may also
  // be in the backlog, and entries in the backlog may still be on their way as
  // pushed events. The program numbers its entries (seq), so each one is shown
  // once: the backlog goes in above the entries pushed meanwhile, without those
  // and without the newer ones that are still coming, and a pushed entry the
  // backlog already brought is skipped. Entries without a number (from an
  // older program) are matched on their content instead.
  let earlyEntries = new Map();
  let earlySeqs = new Set();
  let backlogSeqs = null;

  function entryKey(e) {
    return [asText(e.ts), asText(e.level), asText(e.tag), asText(e.text)].join('\u0000');
  }

  function seqOf(entry) {
    return entry && typeof entry === 'object' && Number.isSafeInteger(entry.seq) && entry.seq > 0 ? entry.seq : null;
  }

  function onLogEvent(entry) {
    const seq = seqOf(entry);
    if (seq !== null) {
      if (backlogSeqs && backlogSeqs.has(seq)) {
        backlogSeqs.delete(seq);
        return;
      }
      if (earlySeqs) earlySeqs.add(seq);
    } else if (earlyEntries && entry && typeof entry === 'object') {
      const key = entryKey(entry);
      earlyEntries.set(key, (earlyEntries.get(key) || 0) + 1);
    }
    addLine(entry);
    summarizeLine(entry);
  }

  function addBacklog(entries) {
    const seen = earlyEntries || new Map();
    const seenSeqs = earlySeqs || new Set();
    earlyEntries = null;
    earlySeqs = null;
    flushLog();
    // Anything stored after the first entry pushed meanwhile arrives (or
    // arrived) as an event of its own.
    let firstEarly = Infinity;
    for (const seq of seenSeqs) firstEarly = Math.min(firstEarly, seq);
    const fresh = [];
    const taken = new Set();
    for (const entry of Array.isArray(entries) ? entries : []) {
      if (!entry || typeof entry !== 'object') continue;
      const seq = seqOf(entry);
      if (seq !== null) {
        if (seenSeqs.has(seq) || seq > firstEarly) continue;
        taken.add(seq);
        fresh.push(entry);
        continue;
      }
      const key = entryKey(entry);
      const count = seen.get(key) || 0;
      if (count > 0) {
        seen.set(key, count - 1);
        continue;
      }
      fresh.push(entry);
    }
    // Without entries pushed meanwhile, the events of the backlog's newest
    // entries may still be on their way.
    backlogSeqs = firstEarly === Infinity ? taken : null;
    if (fresh.length === 0) return;
    // The backlog is older than every line shown, so when the list is full its
    // oldest entries are the ones the bound drops: they are not built at all.
    const room = Math.max(0, MAX_LINES - el.log.childElementCount);
    if (room === 0) return;
    const keep = fresh.length > room ? fresh.slice(fresh.length - room) : fresh;
    const fragment = document.createDocumentFragment();
    for (const entry of keep) fragment.appendChild(buildLine(entry));
    el.log.insertBefore(fragment, el.log.firstChild);
    el.logEmpty.hidden = true;
    if (el.follow.checked) queueScroll();
  }

  function applyFilter() {
    flushLog();
    for (const line of el.log.children) {
      const hide = filter !== 'all' && line.dataset.level !== filter;
      if (line.hidden !== hide) line.hidden = hide;
    }
  }

  function logText() {
    flushLog();
    const rows = [];
    for (const line of el.log.children) {
      const [t, tag, msg] = line.children;
      rows.push(t.textContent + ' ' + tag.textContent + ' ' + msg.textContent);
    }
    return rows.join('\n');
  }

  function clearLogList() {
    pending = [];
    el.log.replaceChildren();
    el.logEmpty.hidden = false;
  }

  // ---- Clipboard. ----

  function copyWithSelection(text) {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand('copy');
    } catch (err) {
      ok = false;
    }
    area.remove();
    return ok;
  }

  function writeClipboard(text) {
    const fallback = () => (copyWithSelection(text) ? undefined : Promise.reject('clipboard unavailable'));
    if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
      return navigator.clipboard.writeText(text).catch(fallback);
    }
    return Promise.resolve().then(fallback);
  }

  // ---- Views. ----

  function showView(name) {
    for (const button of tabButtons) {
      const selected = button.dataset.view === name;
      button.classList.toggle('active', selected);
      button.setAttribute('aria-selected', String(selected));
    }
    for (const view of views) view.classList.toggle('active', view.id === 'view-' + name);
    if (name === 'dashboard' && el.follow.checked) {
      // Catch up on lines that arrived while the list was not displayed.
      flushLog();
      scrollLogToBottom();
    }
  }

  // ---- Wiring. ----

  function on(id, handler) {
    $(id).addEventListener('click', handler);
  }

  function ignore() {}

  function wire() {
    $('tabs').addEventListener('click', (event) => {
      const button = event.target.closest('.tab-btn');
      if (button && button.dataset.view) showView(button.dataset.view);
    });

    el.filters.addEventListener('click', (event) => {
      const chip = event.target.closest('.chip');
      if (!chip || !el.filters.contains(chip)) return;
      for (const other of el.filters.querySelectorAll('.chip.active')) {
        other.classList.remove('active');
        other.setAttribute('aria-pressed', 'false');
      }
      chip.classList.add('active');
      chip.setAttribute('aria-pressed', 'true');
      filter = chip.dataset.level;
      applyFilter();
    });

    on('toggleServer', () => {
      el.toggle.disabled = true;
      invoke(running ? 'stop_server' : 'start_server')
        .catch((err) => toast(errorText(err)))
        .finally(() => {
          el.toggle.disabled = false;
          setTimeout(pollHealth, TOGGLE_POLL_MS);
        });
    });

    const folderButtons = { openPlugin: 'pluginDir', openExtension: 'extensionDir', openLogsFolder: 'dataDir' };
    for (const [id, key] of Object.entries(folderButtons)) {
      on(id, () => {
        if (!info) return;
        invoke('open_path', { path: info[key] }).catch((err) => toast(errorText(err)));
      });
    }

    on('copyManifest', () => {
      if (!info) return;
      writeClipboard(asText(info.manifestPath)).then(() => toast('Manifest path copied'), ignore);
    });

    const openDocs = () => invoke('open_url', { url: docsUrl }).catch(ignore);
    on('openDocs', openDocs);
    on('openDocsBtn', openDocs);

    on('restartServer', () => {
      invoke('restart_server').then(() => {
        toast('Server restarting');
        setTimeout(pollHealth, RESTART_POLL_MS);
      }, ignore);
    });

    on('saveSettings', () => {
      const path = el.browserOverride.value.trim();
      const settings = { browserPath: path === '' ? null : path, autostartServer: el.autostart.checked };
      // A save that did not reach the disk is said so, and nothing restarts.
      invoke('save_settings', { settings }).then(
        () =>
          invoke('restart_server').then(() => {
            toast('Saved — server restarting');
            setTimeout(pollHealth, RESTART_POLL_MS);
          }, ignore),
        (err) => toast(errorText(err)),
      );
    });

    on('copyLogs', () => {
      writeClipboard(logText()).then(() => toast('Log copied'), ignore);
    });

    on('clearLogs', () => {
      invoke('clear_logs').then(clearLogList, ignore);
    });
  }

  // ---- Start-up. ----

  function applyInfo(report) {
    if (!report || typeof report !== 'object') throw new Error('no info report');
    info = report;
    el.version.textContent = 'v' + asText(report.version);
    el.manifestPath.textContent = asText(report.manifestPath);
    el.extensionPath.textContent = asText(report.extensionDir);
    const settings = report.settings && typeof report.settings === 'object' ? report.settings : {};
    el.browserOverride.value = asText(settings.browserPath);
    el.autostart.checked = settings.autostartServer !== false;
    if (!statusPushed) applyStatus(report.server);
  }

  listen('server-log', onLogEvent);
  listen('server-status', (status) => {
    statusPushed = true;
    applyStatus(status);
    pollHealth();
  });
  wire();

  // A failure at any step ends the sequence and leaves the page as it is.
  invoke('get_info')
    .then(applyInfo)
    .then(() => invoke('get_logs'))
    .then((entries) => {
      addBacklog(entries);
      pollHealth();
      setInterval(pollHealth, POLL_MS);
    })
    .catch(() => {
      earlyEntries = null;
      earlySeqs = null;
    });
})();
