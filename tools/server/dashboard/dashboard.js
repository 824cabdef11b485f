// The dashboard's pages. Everything shown comes from JSON answers and goes into the page through
// textContent and element properties only, never as markup: error texts, sources, ids and version
// names are whatever a device sent.
'use strict';

const main = document.getElementById('main');
let csrf = '';

// el('td', {className: 'number'}, 'text', child…): strings become text nodes.
function el(tag, props, ...children) {
  const node = document.createElement(tag);
  Object.assign(node, props || {});
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function link(path, params, text) {
  const url = new URL(path, location.origin);
  for (const [key, value] of Object.entries(params)) url.searchParams.set(key, value);
  return el('a', { href: url.pathname + url.search }, text);
}

function time(ms) {
  return ms ? new Date(Number(ms)).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC') : '';
}

function table(headers, rows, id) {
  const head = headers ? el('thead', null, el('tr', null, ...headers.map((h) => el('th', null, h)))) : null;
  const body = rows.map((cells) => el('tr', null, ...cells.map((c) => (c instanceof Node && c.tagName === 'TD' ? c : el('td', null, c)))));
  return el('table', id ? { id } : null, head, el('tbody', null, ...body));
}

const number = (value, id) => el('td', id ? { className: 'number', id } : { className: 'number' }, value);
const text = (value) => el('td', { className: 'text' }, value);

function status(message, isError) {
  const line = document.getElementById('status');
  line.textContent = message;
  line.className = isError ? 'error' : '';
}

async function api(path, options) {
  const answer = await fetch(path, Object.assign({ credentials: 'same-origin' }, options || {}));
  if (answer.status === 401) {
    location.assign('/dashboard/login');
    throw new Error('not logged in');
  }
  const body = await answer.json().catch(() => ({}));
  if (!answer.ok) throw new Error(body.message || 'HTTP ' + answer.status);
  return body;
}

// Asks first; then calls the administration API as the release tool would, with the session's CSRF token.
function confirmed(question) {
  const dialog = document.getElementById('confirm');
  document.getElementById('confirm-text').textContent = question;
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'yes'), { once: true });
    dialog.returnValue = '';
    dialog.showModal();
  });
}

async function act(question, path, body) {
  if (!(await confirmed(question))) return;
  try {
    await api(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', 'X-Lumorel-Csrf': csrf },
      body: JSON.stringify(body || {}),
    });
    status('Done: ' + question);
  } catch (error) {
    status('Refused: ' + error.message, true);
  }
  await route();
}

// What a channel's current release is doing, in the words the pages use.
function channelState(channel, releases) {
  if (!channel.current && !releases.length) return 'no release';
  if (channel.rollout_state === 'halted') return 'halted';
  if (channel.rollout_state === 'active') return 'under rollout';
  if ((!channel.current || channel.current === 'builtin') && releases.some((r) => r.state === 'revoked')) return 'revoked';
  return 'live';
}

function stateBadge(state) {
  return el('span', { className: 'state state-' + state.replace(/ /g, '-') }, state);
}

async function channelsPage() {
  const { channels } = await api('/dashboard/api/channels');
  const rows = [];
  for (const channel of channels) {
    const releases = channel.releases;
    const state = channelState(channel, releases);
    const current = channel.current && channel.current !== 'builtin'
      ? link('/dashboard/release', { channel: channel.name, version: channel.current }, channel.current)
      : (channel.current || '—');
    const others = el('span', null);
    for (const release of releases.slice().reverse()) {
      if (release.version === channel.current) continue;
      others.append(link('/dashboard/release', { channel: channel.name, version: release.version }, release.version), ' ',
        stateBadge(release.state), ` ${release.failed}/${release.installed} failed `);
    }
    rows.push([channel.name + (channel.default ? ' (default)' : ''), el('td', { className: 'current' }, current),
      number(channel.rollout === undefined ? '—' : channel.rollout), el('td', { className: 'channel-state' }, stateBadge(state)),
      el('td', null, others)]);
  }
  main.replaceChildren(el('h1', null, 'Channels'),
    table(['Channel', 'Current release', 'Rollout %', 'State', 'Other releases (devices failed/installed)'], rows, 'channels'));
}

const SERIES = [
  ['downloads', 'Downloads', '#1f77b4'], ['installs', 'Installs', '#2ca02c'], ['confirmations', 'Confirmations', '#17becf'],
  ['update_failures', 'Update failures', '#d62728'], ['download_failures', 'Download failures', '#ff7f0e'],
  ['rollbacks', 'Rollbacks', '#9467bd'], ['crashes', 'Crashes', '#8c564b'], ['webview_errors', 'Web-view errors', '#e377c2'],
];

function chartBox(id, title) {
  const canvas = el('canvas', { id, width: 560, height: 260 });
  return [el('div', { className: 'chart' }, el('h3', null, title), canvas), canvas];
}

function draw(canvas, config) {
  if (typeof Chart === 'undefined') {
    canvas.replaceWith(el('p', null, 'The charting library is not installed on the server.'));
    return;
  }
  config.options = Object.assign({ animation: false, responsive: false, plugins: { legend: { position: 'bottom' } } },
    config.options || {});
  new Chart(canvas, config);
}

const hourLabel = (ms) => new Date(ms).toISOString().slice(0, 13).replace('T', ' ') + 'h';
const dayLabel = (ms) => new Date(ms).toISOString().slice(0, 10);

async function releasePage(params) {
  const channel = params.get('channel'), version = params.get('version');
  const r = await api('/dashboard/api/release?' + new URLSearchParams({ channel, version }));
  const state = r.current ? (r.rollout_state === 'halted' ? 'halted' : r.rollout_state === 'active' ? 'under rollout' : 'live') : r.state;
  const heading = el('h1', null, 'Release ', el('span', { id: 'release-version' }, r.version), ' on ',
    link('/dashboard/channels', {}, r.channel), ' ', stateBadge(state));

  const rate = r.figures.installed ? (100 * r.figures.failed) / r.figures.installed : 0;
  const over = r.figures.installed >= r.threshold.min_devices && rate > r.threshold.failure_rate;
  const rateLine = el('p', { className: 'rate' + (over ? ' over' : ''), id: 'failure-rate' },
    `Failure rate: ${r.figures.failed} of ${r.figures.installed} devices (${rate.toFixed(2)} %)` +
    `${r.figures.since ? ' since ' + time(r.figures.since) : ''}; halt threshold ${r.threshold.failure_rate} % over ` +
    `${r.threshold.min_devices} devices${r.threshold.revoke_on_halt ? ', revoked on a halt' : ''}`);
  const facts = [];
  if (r.current) facts.push(['Rollout', `${r.rollout} % (${r.rollout_state})`]);
  if (r.halt && r.halt.failed !== undefined) facts.push(['Halted with', `${r.halt.failed} of ${r.halt.installed} devices failed`]);
  if (r.uploaded_at) facts.push(['Uploaded', time(r.uploaded_at)]);
  const totals = table(['Series', 'Events'], SERIES.map(([key, label]) => [label, number(r.totals[key], 'total-' + key)]), 'totals');

  const [adoptionBox, adoptionCanvas] = chartBox('chart-adoption', 'Devices running it, per day');
  const [eventsBox, eventsCanvas] = chartBox('chart-events', 'Events per hour');
  const [rateBox, rateCanvas] = chartBox('chart-rate', 'Failure rate against the halt threshold (%)');
  const charts = el('div', { className: 'charts' }, adoptionBox, eventsBox, rateBox);

  const errors = table(['Message', 'Source', 'Count', 'First seen', 'Last seen'],
    r.errors.map((e) => [text(e.message), text(e.source), number(e.count), time(e.first_seen), time(e.last_seen)]), 'errors');

  main.replaceChildren(heading, table(null, facts, 'facts'), rateLine, releaseActions(r), charts,
    el('h2', null, 'Totals'), totals, el('h2', null, 'Most frequent web-view errors'),
    r.errors.length ? errors : el('p', { id: 'errors' }, 'No web-view errors reported.'));

  draw(adoptionCanvas, {
    type: 'line',
    data: { labels: r.adoption.map(([day]) => dayLabel(day)),
      datasets: [{ label: 'Devices', data: r.adoption.map(([, n]) => n), borderColor: '#1f77b4', backgroundColor: '#1f77b4', fill: false }] },
    options: { scales: { y: { beginAtZero: true } } },
  });
  const hours = [...new Set(SERIES.flatMap(([key]) => r.series[key].map(([hour]) => hour)))].sort((a, b) => a - b);
  draw(eventsCanvas, {
    type: 'line',
    data: { labels: hours.map(hourLabel), datasets: SERIES.map(([key, label, color]) => {
      const byHour = new Map(r.series[key]);
      // Installs follow downloads closely: dashed, so that both show.
      return { label, data: hours.map((h) => byHour.get(h) || 0), borderColor: color, backgroundColor: color, fill: false,
        borderDash: key === 'installs' ? [6, 4] : [] };
    }) },
    // A month is 720 hours: lines without dots, and dates only at midnights, at most about eight.
    options: { elements: { point: { radius: 0 } },
      scales: { x: { ticks: { autoSkip: false, maxRotation: 0, callback: (value, index) => {
        const days = hours.length ? (hours[hours.length - 1] - hours[0]) / 86400000 : 0;
        const step = Math.max(1, Math.ceil(days / 8));
        const at = hours[index];
        return at % 86400000 === 0 && Math.floor(at / 86400000) % step === 0 ? dayLabel(at).slice(5) : null;
      } } }, y: { beginAtZero: true } } },
  });
  draw(rateCanvas, {
    type: 'bar',
    data: { labels: ['Failure rate', 'Halt threshold'],
      datasets: [{ label: '%', data: [rate, r.threshold.failure_rate], backgroundColor: [over ? '#d62728' : '#2ca02c', '#7f7f7f'] }] },
    options: { plugins: { legend: { display: false } }, scales: { y: { beginAtZero: true, suggestedMax: Math.max(10, r.threshold.failure_rate * 1.5) } } },
  });
}

function releaseActions(r) {
  const channelPath = '/admin/channels/' + encodeURIComponent(r.channel);
  const box = el('div', { className: 'actions', id: 'actions' });
  const button = (id, label, question, path, body) => {
    const b = el('button', { id, type: 'button' }, label);
    // The question, the path and the body are read when the button is pressed.
    b.addEventListener('click', () => act(question(), typeof path === 'function' ? path() : path, body && body()));
    box.append(b);
  };
  if (r.current && r.rollout_state !== undefined) {
    const percent = el('input', { id: 'rollout-percent', type: 'number', min: 0, max: 100, step: 0.01, value: r.rollout });
    box.append(el('label', null, 'Rollout % ', percent));
    if (r.rollout_state !== 'halted')
      button('set-rollout', 'Set rollout', () => `Set the rollout of ${r.version} on ${r.channel} to ${percent.value} %?`,
        channelPath + '/rollout', () => ({ action: 'set', percent: Number(percent.value) }));
    if (r.rollout_state === 'active') {
      button('complete-rollout', 'Complete rollout', () => `Offer ${r.version} to every device of ${r.channel}?`,
        channelPath + '/rollout', () => ({ action: 'complete' }));
      button('halt-rollout', 'Halt rollout', () => `Halt the rollout of ${r.version} on ${r.channel}?`,
        channelPath + '/rollout', () => ({ action: 'halt' }));
    }
    if (r.rollout_state === 'halted')
      button('resume-rollout', 'Resume rollout', () => `Resume the rollout of ${r.version} on ${r.channel} at ${percent.value} %?`,
        channelPath + '/rollout', () => ({ action: 'resume', percent: Number(percent.value) }));
    button('roll-back', 'Roll back', () => `Roll ${r.channel} back from ${r.version} to its previous release?`,
      channelPath + '/rollback');
  }
  if (r.state !== 'revoked' && r.state !== 'files')
    button('revoke', 'Revoke', () => `Revoke ${r.version} on ${r.channel}? It is never offered again.`,
      channelPath + '/releases/' + encodeURIComponent(r.version) + '/revoke');
  if (r.state !== 'revoked') {
    const target = el('select', { id: 'promote-to' }, ...r.channels.filter((c) => c !== r.channel).map((c) => el('option', { value: c }, c)));
    const share = el('input', { id: 'promote-percent', type: 'number', min: 0, max: 100, step: 0.01, value: 100 });
    if (target.options.length) {
      box.append(el('label', null, 'Promote to ', target), el('label', null, ' at % ', share));
      button('promote', 'Promote', () => `Promote ${r.version} from ${r.channel} to ${target.value} at ${share.value} %?`,
        () => '/admin/channels/' + encodeURIComponent(target.value) + '/promote',
        () => ({ from: r.channel, version: r.version, rollout: Number(share.value) }));
    }
  }
  return box.childNodes.length ? box : el('p', null, 'No actions for this release.');
}

async function devicePage(params) {
  const id = params.get('id') || '';
  let d;
  try {
    d = await api('/dashboard/api/device?' + new URLSearchParams({ id }));
  } catch (error) {
    main.replaceChildren(el('h1', null, 'Device'), el('p', { id: 'device-missing' }, 'No events from device ', el('code', null, id), '.'));
    return;
  }
  const facts = [['Device id', d.device_id], ['Channel', `${d.channel} (${d.channel_source})`], ['Bundle', d.bundle || ''],
    ['App', d.app_id || ''], ['Custom id', d.custom_id || ''], ['Platform', d.platform || ''], ['Plug-in', d.plugin_version || '']];
  const events = d.events.map((e) => [time(e.received_at), text(e.action || ''), text(e.version_name || ''),
    text(e.old_version_name || ''), text(e.metadata ? JSON.stringify(e.metadata, null, 1) : '')]);
  main.replaceChildren(el('h1', null, 'Device ', el('span', { id: 'device-id' }, d.device_id)),
    table(null, facts.map(([k, v]) => [k, text(v)]), 'device-facts'),
    el('h2', null, `Events, in the order they arrived (${d.events.length})`),
    table(['Received', 'Action', 'Version', 'Old version', 'Details'], events, 'device-events'));
}

async function auditPage() {
  const { entries } = await api('/admin/audit?limit=200');
  main.replaceChildren(el('h1', null, 'Audit log'),
    // Newest first: the API gives the newest entries oldest first.
    table(['When', 'Token', 'Action', 'Target', 'Before', 'After'], entries.slice().reverse().map((e) => [time(e.at), text(e.token), text(e.action),
      text(e.target), text(JSON.stringify(e.before)), text(JSON.stringify(e.after))]), 'audit'));
}

async function route() {
  const params = new URLSearchParams(location.search);
  const pages = { '/dashboard/channels': channelsPage, '/dashboard/release': releasePage, '/dashboard/device': devicePage,
    '/dashboard/audit': auditPage };
  const page = pages[location.pathname] || channelsPage;
  try {
    await page(params);
    document.body.dataset.ready = location.pathname;
  } catch (error) {
    main.replaceChildren(el('p', { className: 'note' }, 'Could not load the page: ' + error.message));
  }
}

async function start() {
  const session = await api('/dashboard/api/session');
  csrf = session.csrf;
  document.getElementById('who').textContent = 'Logged in as ' + session.name;
  document.getElementById('logout').addEventListener('click', async () => {
    await fetch('/dashboard/logout', { method: 'POST', credentials: 'same-origin', headers: { 'X-Lumorel-Csrf': csrf } });
    location.assign('/dashboard/login');
  });
  await route();
}

start();
