// The dashboard: reads /v1/status every few seconds and /v1/history now and then, and draws
// them. Every text from the miner (pool answers, device names, errors) goes into the page as
// text nodes only, never as markup. A miner that wants a token answers 401: the page asks for
// it once, keeps it in this tab's session storage and sends it as a header, never in a URL.
'use strict';

(function () {
  const POLL_MS = 3000;
  const HISTORY_MS = 60000;
  const HOUR_MS = 3600 * 1000;
  const SVG = 'http://www.w3.org/2000/svg';
  const TOKEN_KEY = 'vantorick.apiToken';

  // Samples of the last hour: {at: ms, total: H/s, devices: Map(index -> H/s)}.
  let history = [];
  let live = [];
  let lastHistoryAt = 0;
  // Set while the page waits for a token: polling without one would only spend the budget of
  // failed attempts the miner allows an address.
  let waitingForToken = false;

  function byId(id) { return document.getElementById(id); }

  function number(value) {
    return typeof value === 'number' && Number.isFinite(value) ? value : null;
  }

  function text(value) {
    return typeof value === 'string' ? value : null;
  }

  function formatRate(value) {
    const rate = number(value);
    if (rate === null) return '-';
    const units = ['H/s', 'kH/s', 'MH/s', 'GH/s', 'TH/s'];
    let scaled = rate;
    let unit = 0;
    while (Math.abs(scaled) >= 1000 && unit < units.length - 1) {
      scaled /= 1000;
      unit += 1;
    }
    return scaled.toFixed(2) + ' ' + units[unit];
  }

  function formatCount(value) {
    const count = number(value);
    return count === null ? '-' : String(Math.round(count));
  }

  function formatOptional(value, unit, digits) {
    const n = number(value);
    return n === null ? '-' : n.toFixed(digits) + ' ' + unit;
  }

  function formatDuration(seconds) {
    const s = number(seconds);
    if (s === null || s < 0) return '-';
    const whole = Math.floor(s);
    const days = Math.floor(whole / 86400);
    const hours = Math.floor((whole % 86400) / 3600);
    const minutes = Math.floor((whole % 3600) / 60);
    const rest = whole % 60;
    const two = (n) => String(n).padStart(2, '0');
    const clock = two(hours) + ':' + two(minutes) + ':' + two(rest);
    return days > 0 ? days + ' d ' + clock : clock;
  }

  // Sets the shown text and keeps the raw figure beside it for scripts reading the page.
  function show(element, shown, raw) {
    element.textContent = shown;
    if (raw === undefined || raw === null) {
      element.removeAttribute('data-value');
    } else {
      element.setAttribute('data-value', String(raw));
    }
  }

  function showId(id, shown, raw) { show(byId(id), shown, raw); }

  function cell(row, shown, raw, className) {
    const td = document.createElement('td');
    if (className) td.className = className;
    show(td, shown, raw);
    row.appendChild(td);
    return td;
  }

  function devicesOf(status) {
    return Array.isArray(status.devices) ? status.devices.filter((d) => d && typeof d === 'object') : [];
  }

  function renderDevices(status) {
    const devices = devicesOf(status);
    const body = byId('device-rows');
    const rows = document.createDocumentFragment();
    devices.forEach((device, position) => {
      const index = number(device.index) === null ? position : device.index;
      const shares = device.shares && typeof device.shares === 'object' ? device.shares : {};
      const row = document.createElement('tr');
      row.id = 'device-' + index;
      row.setAttribute('data-index', String(index));
      cell(row, String(index), index, 'index');
      cell(row, text(device.name) || '-', null, 'name text');
      cell(row, text(device.pciBusID) || '-', null, 'bus');
      cell(row, text(device.state) || '-', null, 'state');
      cell(row, formatRate(device.hashrate), number(device.hashrate), 'hashrate');
      cell(row, formatRate(device.averageHashrate), number(device.averageHashrate), 'average');
      cell(row, formatCount(shares.accepted), number(shares.accepted), 'accepted');
      cell(row, formatCount(shares.rejected), number(shares.rejected), 'rejected');
      cell(row, formatCount(shares.stale), number(shares.stale), 'stale');
      cell(row, formatOptional(device.temperatureCelsius, '°C', 0), number(device.temperatureCelsius), 'temperature');
      cell(row, formatOptional(device.fanPercent, '%', 0), number(device.fanPercent), 'fan');
      cell(row, formatOptional(device.powerWatts, 'W', 0), number(device.powerWatts), 'power');
      cell(row, text(device.lastError) || '-', null, 'fault text');
      rows.appendChild(row);
    });
    body.replaceChildren(rows);
    byId('devices').hidden = devices.length === 0;
    byId('no-devices').hidden = devices.length > 0;
  }

  function renderReasons(status) {
    const reasons = status.sharesRejectedByReason;
    const body = byId('reject-reasons');
    const rows = document.createDocumentFragment();
    if (reasons && typeof reasons === 'object' && !Array.isArray(reasons)) {
      for (const label of Object.keys(reasons).sort()) {
        const row = document.createElement('tr');
        row.setAttribute('data-reason', label);
        cell(row, label, null, 'reason text');
        cell(row, formatCount(reasons[label]), number(reasons[label]), 'count');
        rows.appendChild(row);
      }
    }
    body.replaceChildren(rows);
    showId('last-reject-reason', text(status.lastRejectReason) || 'none');
  }

  function render(status) {
    const state = text(status.state) || 'unknown';
    const badge = byId('state');
    badge.textContent = state;
    badge.className = 'badge ' + state.replace(/[^a-z_]/g, '');
    showId('total-hashrate', formatRate(status.hashrate), number(status.hashrate));
    showId('average-hashrate', formatRate(status.averageHashrate), number(status.averageHashrate));
    const shares = status.shares && typeof status.shares === 'object' ? status.shares : {};
    for (const key of ['accepted', 'rejected', 'stale', 'found', 'pending']) {
      showId('shares-' + key, formatCount(shares[key]), number(shares[key]));
    }
    showId('pool-host', text(status.poolHost) || 'no pool');
    let poolStatus = status.poolConnected === true ? 'connected' : 'not connected';
    const position = number(status.poolPosition);
    const count = number(status.poolCount);
    if (position !== null && count !== null && count > 1) {
      poolStatus += ', pool ' + position + ' of ' + count;
    }
    showId('pool-status', poolStatus);
    const started = Date.parse(text(status.startedAt) || '');
    const sampled = Date.parse(text(status.sampledAt) || '');
    const uptime = Number.isFinite(started) && Number.isFinite(sampled) ? (sampled - started) / 1000 : null;
    showId('uptime', formatDuration(uptime), uptime);
    showId('started-at', Number.isFinite(started) ? new Date(started).toLocaleString() : '-');
    renderDevices(status);
    renderReasons(status);
    const error = text(status.lastError);
    byId('error-section').hidden = !error;
    showId('last-error', error || '');
    showId('updated', new Date().toLocaleTimeString());
  }

  function sampleOf(at, total, devices) {
    const rates = new Map();
    if (Array.isArray(devices)) {
      devices.forEach((device, position) => {
        if (!device || typeof device !== 'object') return;
        const index = number(device.index) === null ? position : device.index;
        rates.set(index, number(device.hashrate) || 0);
      });
    }
    return { at: at, total: number(total) || 0, devices: rates };
  }

  function addLive(status) {
    const at = Date.parse(text(status.sampledAt) || '');
    if (!Number.isFinite(at)) return;
    if (live.length > 0 && live[live.length - 1].at >= at) return;
    live.push(sampleOf(at, status.hashrate, status.devices));
  }

  // The history's samples, then the live ones newer than its last.
  function series() {
    const newest = live.length > 0 ? live[live.length - 1].at : lastHistoryAt;
    const since = Math.max(newest, lastHistoryAt) - HOUR_MS;
    live = live.filter((s) => s.at > since);
    return history.concat(live.filter((s) => s.at > lastHistoryAt)).filter((s) => s.at > since);
  }

  function svg(name, attributes) {
    const element = document.createElementNS(SVG, name);
    for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
    return element;
  }

  function drawChart() {
    const samples = series();
    const box = byId('chart-box');
    // Drawn at the box's own size, so that the labels keep their shape.
    const width = Math.max(320, Math.round(box.clientWidth) - 26);
    const height = 200;
    const left = 64;
    const bottom = 18;
    const chart = svg('svg', { id: 'chart', viewBox: '0 0 ' + width + ' ' + height,
      width: width, height: height, role: 'img', 'aria-label': 'hash rate over the last hour',
      'data-points': samples.length });
    const end = samples.length > 0 ? samples[samples.length - 1].at : Date.now();
    const start = end - HOUR_MS;
    const indices = [...new Set(samples.flatMap((s) => [...s.devices.keys()]))].sort((a, b) => a - b);
    let top = 0;
    for (const s of samples) {
      top = Math.max(top, s.total, ...s.devices.values());
    }
    top = top > 0 ? top * 1.1 : 1;
    const x = (at) => left + (width - left - 4) * (at - start) / HOUR_MS;
    const y = (rate) => (height - bottom) * (1 - rate / top);
    chart.appendChild(svg('line', { class: 'axis', x1: left, y1: height - bottom, x2: width, y2: height - bottom }));
    chart.appendChild(svg('line', { class: 'axis', x1: left, y1: 0, x2: left, y2: height - bottom }));
    const labels = [[formatRate(top), 4, 12], ['0', 4, height - bottom], ['-60 min', left, height - 4],
      ['-30 min', left + (width - left) / 2 - 20, height - 4], ['now', width - 28, height - 4]];
    for (const [label, lx, ly] of labels) {
      const t = svg('text', { x: lx, y: ly });
      t.textContent = label;
      chart.appendChild(t);
    }
    const lines = [{ name: 'total', className: 's0', rate: (s) => s.total }];
    indices.forEach((index, k) => {
      lines.push({ name: 'device ' + index, className: 's' + (1 + (k % 7)), rate: (s) => s.devices.get(index) || 0 });
    });
    const legend = document.createElement('div');
    legend.className = 'legend';
    for (const line of lines) {
      const points = samples.map((s) => x(s.at).toFixed(1) + ',' + y(line.rate(s)).toFixed(1)).join(' ');
      chart.appendChild(svg('polyline', { class: line.className, points: points, 'data-series': line.name }));
      if (samples.length > 0) {
        const last = samples[samples.length - 1];
        chart.appendChild(svg('circle', { class: line.className, cx: x(last.at), cy: y(line.rate(last)), r: 3 }));
      }
      const key = document.createElement('span');
      key.className = line.className;
      key.textContent = line.name;
      legend.appendChild(key);
    }
    box.replaceChildren(chart, legend);
  }

  function setLink(up, why) {
    const link = byId('link');
    link.textContent = up ? 'live' : why || 'miner not answering';
    link.className = up ? 'link' : 'link down';
  }

  function storedToken() {
    try {
      return sessionStorage.getItem(TOKEN_KEY);
    } catch (error) {
      return null;
    }
  }

  function askForToken(refused) {
    if (waitingForToken) return;
    waitingForToken = true;
    try {
      sessionStorage.removeItem(TOKEN_KEY);
    } catch (error) {
      // Storage may be off: the token is asked for again after a reload.
    }
    const note = byId('token-note');
    note.textContent = refused ? 'The miner refused that token.' : '';
    note.hidden = !refused;
    byId('token-form').hidden = false;
    byId('token-input').focus();
    setLink(false, 'token needed');
  }

  function tokenGiven(event) {
    event.preventDefault();
    const input = byId('token-input');
    const token = input.value.trim();
    input.value = '';
    if (token === '') return;
    try {
      sessionStorage.setItem(TOKEN_KEY, token);
    } catch (error) {
      return;
    }
    byId('token-form').hidden = true;
    waitingForToken = false;
    pollHistory().then(pollStatus);
  }

  class Refused extends Error {}

  async function fetchJSON(path) {
    const token = storedToken();
    const headers = token ? { Authorization: 'Bearer ' + token } : {};
    const response = await fetch(path, { cache: 'no-store', credentials: 'omit', headers: headers });
    if (response.status === 401) {
      askForToken(token !== null);
      throw new Refused(path);
    }
    if (response.status === 429) {
      setLink(false, 'too many wrong tokens: wait a minute');
      throw new Refused(path);
    }
    if (!response.ok) throw new Error(path + ': ' + response.status);
    return response.json();
  }

  async function pollStatus() {
    if (waitingForToken) return;
    try {
      const status = await fetchJSON('/v1/status');
      if (!status || typeof status !== 'object') throw new Error('not a document');
      render(status);
      addLive(status);
      drawChart();
      setLink(true);
    } catch (error) {
      if (!(error instanceof Refused)) setLink(false);
    }
  }

  async function pollHistory() {
    if (waitingForToken) return;
    try {
      const body = await fetchJSON('/v1/history');
      const samples = body && Array.isArray(body.samples) ? body.samples : [];
      history = samples
        .map((s) => sampleOf(Date.parse(text(s && s.at) || ''), s && s.hashrate, s && s.devices))
        .filter((s) => Number.isFinite(s.at))
        .sort((a, b) => a.at - b.at);
      lastHistoryAt = history.length > 0 ? history[history.length - 1].at : 0;
      drawChart();
    } catch (error) {
      // The live samples still draw the chart.
    }
  }

  async function start() {
    byId('token-form').addEventListener('submit', tokenGiven);
    await pollHistory();
    await pollStatus();
    setInterval(pollStatus, POLL_MS);
    setInterval(pollHistory, HISTORY_MS);
  }

  start();
})();
