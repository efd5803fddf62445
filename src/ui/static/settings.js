// Settings: the account, the account server's address, this computer's desktop settings, software
// updates and the sync engine's options.
import { api } from './api.js';
import { signOut, state } from './frame.js';
import { SERVER_URL_KEY, saveServerURL } from './signin.js';
import { $, el, initial, messageBox, showResult, toast } from './widgets.js';

const UPDATE_POLL_MS = 1500;

export function loadSettings() {
  loadAccount();
  $('settings-server-url').value = localStorage.getItem(SERVER_URL_KEY) || '';
  if (!$('settings-server-url').value) {
    api('GET', '/ui/status').then((s) => { if (s && s.server_url && !$('settings-server-url').value) $('settings-server-url').value = s.server_url; }, () => {});
  }
  showResult($('server-result'), null, '');
  if (!state.updateTimer) loadUpdate();
  loadEngine();
  loadDesktop();
}

async function loadDesktop() {
  try {
    const d = (await api('GET', '/ui/desktop-settings')) || {};
    $('set-start-at-login').checked = !!d.start_at_login;
    $('set-notifications').checked = !!d.notifications;
    $('desktop-card').hidden = false;
  } catch (e) {
    $('desktop-card').hidden = true;
  }
}

async function saveDesktop(key, box) {
  try {
    const d = (await api('POST', '/ui/desktop-settings', { [key]: box.checked })) || {};
    box.checked = !!d[key];
    showResult($('desktop-result'), true, 'Saved.');
  } catch (err) {
    box.checked = !box.checked;
    showResult($('desktop-result'), false, 'Save failed: ' + err.message);
  }
}

async function loadAccount() {
  const body = $('account-body');
  try {
    const me = (await api('GET', '/ui/me')) || {};
    body.className = '';
    body.replaceChildren(el('div', { class: 'row' },
      el('div', { class: 'avatar big', 'aria-hidden': 'true' }, initial(me.display_name || me.email)),
      el('div', { class: 'grow' }, el('b', { id: 'account-name' }, me.display_name || ''),
        el('div', { class: 'muted', id: 'account-email' }, me.email || '')),
      el('button', { type: 'button', onclick: signOut }, 'Sign out')));
  } catch (e) {
    body.className = 'muted';
    body.textContent = 'Not logged in';
  }
}

async function saveSettings(e) {
  e.preventDefault();
  const url = $('settings-server-url').value.trim();
  try {
    await saveServerURL(url);
    showResult($('server-result'), true, 'Settings saved.');
  } catch (err) {
    showResult($('server-result'), false, 'Save failed: ' + err.message);
  }
}

const UPDATE_BUSY = { checking: 'Checking…', downloading: 'Downloading…', applying: 'Applying…', restarting: 'Applying…' };

const UPDATE_FINAL = ['idle', 'up_to_date', 'error'];

function renderUpdate(u) {
  if (u.current_version) $('update-version').textContent = 'v' + u.current_version;
  const btn = $('update-btn');
  const busy = UPDATE_BUSY[u.status];
  btn.disabled = Boolean(busy);
  btn.textContent = busy || 'Check for Updates';
  const bar = $('update-bar');
  bar.hidden = u.status !== 'downloading';
  bar.firstElementChild.style.width = Math.max(0, Math.min(100, Number(u.download_pct) || 0)) + '%';
  let line;
  if (u.status === 'error') line = '❌ ' + (u.error || 'Update failed');
  else if (u.status === 'up_to_date') line = '✅ ' + (u.message || '');
  else if (u.status === 'applying' || u.status === 'restarting') line = '⬆️ ' + (u.message || '');
  else if (u.status === 'available') line = '🔔 ' + (u.message || '');
  else line = u.message || 'Click to check for a newer version';
  $('update-line').textContent = line;
}

async function loadUpdate() {
  try { renderUpdate((await api('GET', '/ui/update')) || {}); } catch (e) { $('update-line').textContent = 'Could not read the update state: ' + e.message; }
}

async function checkForUpdates() {
  renderUpdate({ status: 'checking' });
  try {
    await api('POST', '/ui/update');
  } catch (e) {
    renderUpdate({ status: 'idle' });
    $('update-line').textContent = 'Could not contact update service: ' + e.message;
    return;
  }
  clearTimeout(state.updateTimer);
  const poll = async () => {
    let u = null;
    try { u = await api('GET', '/ui/update'); } catch (e) { /* try again at the next tick */ }
    if (u) renderUpdate(u);
    if (u && UPDATE_FINAL.includes(u.status)) { state.updateTimer = null; return; }
    state.updateTimer = setTimeout(poll, UPDATE_POLL_MS);
  };
  state.updateTimer = setTimeout(poll, UPDATE_POLL_MS);
}

const ENGINE_SWITCHES = [
  ['LAN discovery', 'localAnnounceEnabled'],
  ['Global discovery', 'globalAnnounceEnabled'],
  ['Relay connections', 'relaysEnabled'],
  ['NAT traversal (UPnP)', 'natEnabled'],
  ['Usage reporting', 'urAccepted'],
];

// The engine keeps usage reporting as a number: -1 declined, else the report version accepted.
// urSeen stays 0 until the engine's own interface has asked, so the version comes from its report.
async function switchValue(key, on, opts) {
  if (key !== 'urAccepted') return on;
  if (!on) return -1;
  const report = await api('GET', '/ui/syncthing/rest/svc/report');
  return Math.max(Number(opts.urSeen) || 0, Number(report && report.urVersion) || 0);
}

async function loadEngine() {
  const body = $('engine-body');
  let opts;
  try {
    opts = (await api('GET', '/ui/syncthing/rest/config/options')) || {};
  } catch (e) {
    body.className = 'muted';
    body.textContent = 'The sync engine is not running';
    return;
  }
  body.className = '';
  const rows = ENGINE_SWITCHES.map(([label, key]) => {
    const v = opts[key];
    const on = v === true || (typeof v === 'number' && v > 0);
    const id = 'opt-' + key;
    return el('div', { class: 'switch-row' },
      el('label', { for: id, class: 'grow', style: 'margin:0;color:var(--text);font-size:14px' }, label),
      el('button', { type: 'button', id, class: 'switch', role: 'switch', 'aria-checked': String(on), 'data-key': key,
        onclick: async () => setOption(async () => ({ [key]: await switchValue(key, !on, opts) }), 'Failed to update setting: ') }));
  });
  const interval = el('input', { type: 'number', id: 'opt-fsWatcherDelayS', class: 'number', min: '1', max: '3600', step: '1' });
  const refusal = el('div', { class: 'error-text', id: 'scan-interval-error', role: 'alert', hidden: true });
  interval.value = String(await scanInterval());
  interval.addEventListener('change', () => {
    const n = Number(interval.value);
    refusal.textContent = Number.isInteger(n) && n >= 1 && n <= 3600 ? '' : 'Enter a whole number of seconds from 1 to 3600';
    refusal.hidden = !refusal.textContent;
    if (refusal.hidden) setScanInterval(n);
  });
  rows.push(el('div', { class: 'switch-row' },
    el('label', { for: 'opt-fsWatcherDelayS', class: 'grow', style: 'margin:0;color:var(--text);font-size:14px' },
      'Scan interval', el('span', { class: 'muted small' }, ' (seconds)')), interval), refusal);
  body.replaceChildren(...rows);
}

// The engine keeps the watcher delay per folder, and ignores it among the options: what is shown is
// the folders' value (the first folder's), or the value new folders get.
async function scanInterval() {
  try {
    const folders = (await api('GET', '/ui/syncthing/rest/config/folders')) || [];
    if (folders.length) return folders[0].fsWatcherDelayS;
    return ((await api('GET', '/ui/syncthing/rest/config/defaults/folder')) || {}).fsWatcherDelayS ?? 10;
  } catch (e) {
    return '';
  }
}

async function setScanInterval(n) {
  try {
    const folders = (await api('GET', '/ui/syncthing/rest/config/folders')) || [];
    await api('PATCH', '/ui/syncthing/rest/config/defaults/folder', { fsWatcherDelayS: n });
    for (const f of folders) {
      await api('PATCH', '/ui/syncthing/rest/config/folders/' + encodeURIComponent(f.id), { fsWatcherDelayS: n });
    }
    toast('Saved');
  } catch (e) {
    await messageBox('Sync engine', 'Failed to update: ' + e.message);
  }
  loadEngine();
}

// patch is the object to send, or a function that works it out (it may ask the engine first).
async function setOption(patch, failText) {
  try {
    await api('PATCH', '/ui/syncthing/rest/config/options', typeof patch === 'function' ? await patch() : patch);
    toast('Saved');
  } catch (e) {
    await messageBox('Sync engine', failText + e.message);
  }
  loadEngine();
}

$('set-start-at-login').addEventListener('change', (e) => saveDesktop('start_at_login', e.target));
$('set-notifications').addEventListener('change', (e) => saveDesktop('notifications', e.target));
$('server-form').addEventListener('submit', saveSettings);
$('update-btn').addEventListener('click', checkForUpdates);
