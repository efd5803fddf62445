// The Overview, and the header's view of the agent's status that it shares a request with.
import { api } from './api.js';
import { showView, state } from './frame.js';
import { $, copyText, promptBox, toast } from './widgets.js';

// The agent's status fills the header's engine light and the Overview's figures.
export async function refreshStatus() {
  const dot = $('status-dot');
  const text = $('status-text');
  let s;
  try {
    s = await api('GET', '/ui/status');
  } catch (e) {
    dot.className = 'dot red';
    text.textContent = 'Cannot reach agent';
    return;
  }
  s = s || {};
  state.deviceId = s.device_id || '';
  state.paused = !!s.sync_paused;
  dot.className = !s.syncthing_running ? 'dot red' : state.paused ? 'dot amber' : 'dot green';
  text.textContent = !s.syncthing_running ? 'Sync engine stopped' : state.paused ? 'Syncing paused' : 'Sync engine running';
  $('header-pause').textContent = state.paused ? 'Resume' : 'Pause syncing';
  $('header-pause').hidden = !s.syncthing_running && !state.paused;
  const badge = $('version-badge');
  if (s.version) {
    state.version = s.version;
    badge.textContent = 'v' + s.version;
    badge.hidden = false;
  } else {
    badge.hidden = true;
  }
  $('header-signout').hidden = !s.logged_in;

  $('device-id').textContent = state.deviceId || 'Not yet assigned';
  $('copy-device-id').disabled = !state.deviceId;
  $('stat-online').textContent = String(s.online_devices ?? 0);
  $('stat-contacts').textContent = String(s.paired_contacts ?? 0);
  const pct = Math.max(0, Math.min(100, Number(s.sync_pct ?? 100)));
  const done = pct >= 100;
  $('sync-bar').firstElementChild.style.width = pct + '%';
  $('sync-bar').setAttribute('aria-valuenow', String(Math.floor(pct)));
  $('sync-text').textContent = state.paused ? 'Paused' : done ? 'Up to date' : 'Syncing — ' + Math.floor(pct) + '%';
  const sb = $('sync-badge');
  sb.textContent = state.paused ? 'Paused' : done ? 'Synced' : 'Syncing';
  sb.className = done && !state.paused ? 'badge green' : 'badge amber';
}

async function copyDeviceId() {
  if (!state.deviceId) return;
  if (await copyText(state.deviceId)) toast('Device ID copied to clipboard.');
  else await promptBox('Your device ID', 'Copy it from here:', state.deviceId, 'Done');
}

// Shown only when the account is known to have no folders; a failed request says nothing.
export async function loadFirstSteps() {
  let folders = null;
  try { folders = ((await api('GET', '/ui/folders')) || {}).folders || []; } catch (e) { folders = null; }
  $('first-steps').hidden = !folders || folders.length > 0;
}

function startFirstFolder() {
  showView('folders');
  $('new-folder-form').hidden = false;
  $('new-folder-label').focus();
}

// The header's pause button, which the status answer labels.
async function togglePause() {
  const btn = $('header-pause');
  btn.disabled = true;
  try {
    await api('POST', state.paused ? '/ui/resume' : '/ui/pause');
  } catch (err) {
    toast('Could not change syncing: ' + err.message);
  }
  btn.disabled = false;
  refreshStatus();
}

$('copy-device-id').addEventListener('click', copyDeviceId);
$('first-folder-btn').addEventListener('click', startFirstFolder);
$('header-pause').addEventListener('click', togglePause);
