// Sync Folders: the account's folders, where each computer keeps them, who they are shared with,
// and how far this computer's engine is with each.
import { ENTER_EMAIL, api } from './api.js';
import { state } from './frame.js';
import { historySection } from './history.js';
import {
  $, PLATFORM_ICONS, ago, chevron, confirmedRequest, el, emptyState, initial, messageBox, promptBox, toast,
} from './widgets.js';

// home is this computer's home folder when device is this computer and the page has learnt it.
// Elsewhere only Windows and macOS say where a user's home is; any other computer gets "~/".
export function suggestedPath(device, label, home) {
  // The label may be another person's: one that is no plain folder name suggests nothing.
  if (!label || label === '.' || label === '..' || label.includes('/') || label.includes('\\')) return '';
  if (home) return home + '/Tavrin/' + label;
  if (device.platform === 'windows' && device.username) return ['C:', 'Users', device.username, 'Tavrin', label].join('\\');
  if (device.platform === 'darwin' && device.username) return '/Users/' + device.username + '/Tavrin/' + label;
  return '~/Tavrin/' + label;
}

// The suggestion, or "<it> (2)", "<it> (3)", ... when it would be, lie inside or hold a path that
// computer already uses; '' when every such name would.
export function freeSuggestion(path, taken, ignoreCase) {
  const norm = (p) => { const t = p.replace(/\/+$/, ''); return ignoreCase ? t.toLowerCase() : t; };
  const within = (a, b) => a === b || a.startsWith(b + '/');
  const clash = (p) => taken.some((t) => within(norm(p), norm(t)) || within(norm(t), norm(p)));
  if (!path || !clash(path)) return path;
  for (let n = 2; n < 1000; n++) {
    if (!clash(path + ' (' + n + ')')) return path + ' (' + n + ')';
  }
  return '';
}

// Why a path typed for a computer is refused, or '' when it is taken as it is.
export function pathRefusal(device, path) {
  const p = path.trim();
  if (!p) return 'Enter the folder\'s full path on ' + (device.name || 'that computer');
  if (p.startsWith('/') || p.startsWith('~/')) return '';
  if (device.platform === 'windows' && /^([A-Za-z]:\\|\\\\)/.test(p)) return '';
  return device.platform === 'windows'
    ? 'Use a full path, such as C:\\Users\\name\\Tavrin, or one starting with ~/ for the home folder'
    : 'Use a full path starting with / or one starting with ~/ for the home folder';
}

// The engine keeps the common folder in the Tavrin folder of the home, so its path gives the
// home away; nothing else the agent answers does.
async function learnHome() {
  if (state.home) return;
  try {
    const roots = ((await api('GET', '/ui/files')) || {}).files || [];
    for (const r of roots) {
      const m = /^(\/.+)\/Tavrin\/syncthing$/.exec(r.path || '');
      if (m) { state.home = m[1]; return; }
    }
  } catch (e) { /* suggestions fall back to ~/ */ }
}

let foldersLoaded = false;

export async function loadFolders() {
  let folders, invites, devices;
  try {
    const [f, i, d] = await Promise.all([api('GET', '/ui/folders'), api('GET', '/ui/folder-invites'), api('GET', '/ui/devices'), learnHome()]);
    folders = (f && f.folders) || [];
    invites = (i && i.invites) || [];
    devices = (d && d.devices) || [];
  } catch (e) {
    if (!foldersLoaded) $('folders-area').replaceChildren(el('div', { class: 'card empty' }, 'Could not load folders: ' + e.message));
    return;
  }
  foldersLoaded = true;
  state.devices = devices;
  state.folderLabels = folders.map((f) => f.label || '');
  state.suggested = {};
  for (const f of folders) {
    state.suggested[f.id] = {};
    for (const d of devices) {
      const own = state.deviceId && d.syncthing_device_id === state.deviceId;
      const taken = folders.filter((o) => o.id !== f.id).flatMap((o) => (o.device_paths || [])
        .filter((p) => p.device_id === d.id && p.local_path).map((p) => p.local_path));
      if (own && state.home) taken.push(state.home + '/Tavrin/syncthing', state.home + '/Tavrin/NAS');
      state.suggested[f.id][d.id] = freeSuggestion(suggestedPath(d, f.label, own ? state.home : ''), taken,
        d.platform === 'darwin');
    }
  }
  const parts = [];
  const pending = invites.filter((i) => i.status === 'pending');
  if (pending.length) {
    parts.push(el('div', { class: 'card invites' }, el('h2', {}, 'Invitations'),
      el('div', { class: 'list' }, pending.map((inv) => el('div', { class: 'item' },
        el('div', { class: 'icon', 'aria-hidden': 'true' }, '📨'),
        el('div', { class: 'grow' }, el('b', {}, inv.folder_label),
          el('div', { class: 'muted small' }, 'from ' + inv.owner_name + ' · ' + permissionText(inv.permission))),
        el('button', { type: 'button', class: 'small primary', onclick: () => answerInvite(inv, 'accept') }, 'Accept'),
        el('button', { type: 'button', class: 'small', onclick: () => answerInvite(inv, 'reject') }, 'Decline'))))));
  }
  if (!folders.length) {
    parts.push(el('div', { class: 'card' }, emptyState('No sync folders yet', 'Create one with “+ New folder”.')));
  }
  for (const f of folders) parts.push(folderCard(f, devices));
  $('folders-area').replaceChildren(...parts);
  showFolderStates();
}

// ---------- sync state ----------

const STATE_COLOURS = { up_to_date: 'green', syncing: 'amber', waiting: 'amber', out_of_sync: 'amber', error: 'red' };

// The words a folder's state is shown in; s is one entry of /ui/folder-states.
export function syncStateText(s) {
  switch (s.state) {
    case 'up_to_date': return 'Up to date';
    case 'syncing': return 'Syncing ' + Math.floor(Number(s.percent) || 0) + ' %';
    case 'waiting': return 'Waiting for ' + s.waiting_for;
    case 'out_of_sync': return 'Out of sync (' + s.need_items + (s.need_items === 1 ? ' item)' : ' items)');
    case 'error': return 'Error: ' + s.error;
    case 'paused': return 'Paused';
    default: return 'State unknown';
  }
}

// The engine answers at most once per folder in 15 s, so asking with every status refresh is cheap.
export async function loadFolderStates() {
  try {
    state.folderStates = await api('GET', '/ui/folder-states');
  } catch (e) {
    state.folderStates = null;
  }
  const files = state.folderStates && state.folderStates.local_files;
  $('stat-files').textContent = typeof files === 'number' ? String(files) : '–';
  showFolderStates();
}

export function showFolderStates() {
  const byID = {};
  for (const s of (state.folderStates && state.folderStates.folders) || []) byID[s.id] = s;
  // The engine may know a computer by a short ID only; the account knows its name.
  const names = {};
  for (const d of state.devices || []) if (d.syncthing_device_id) names[d.syncthing_device_id] = d.name;
  for (const card of document.querySelectorAll('.folder-card')) {
    const found = byID[card.dataset.engineId];
    const s = found && { ...found, waiting_for: names[found.waiting_for_id] || found.waiting_for };
    const box = card.querySelector('.folder-state');
    if (!s) {
      box.replaceChildren(el('span', { class: 'badge state-badge' }, state.folderStates ? 'Not on this computer' : 'State unknown'));
      continue;
    }
    const changed = s.changed && Date.parse(s.changed) > Date.parse('2000-01-01') ? ago(s.changed) : '';
    const pct = Math.floor(Number(s.percent) || 0);
    box.replaceChildren(...[
      el('span', { class: 'badge state-badge ' + (STATE_COLOURS[s.state] || ''), 'data-state': s.state }, syncStateText(s)),
      s.state === 'syncing' ? el('div', { class: 'progress', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100',
        'aria-valuenow': String(pct) }, el('div', { style: 'width:' + pct + '%' })) : null,
      changed ? el('span', { class: 'muted small state-changed' }, 'Changed ' + changed) : null].filter(Boolean));
  }
}

function permissionText(p) {
  return p === 'readonly' ? 'Read only' : p === 'readwrite' ? 'Read & write' : (p || '');
}

async function answerInvite(inv, action) {
  try {
    await api('POST', '/ui/folder-invites/' + encodeURIComponent(inv.share_id) + '/' + action);
  } catch (e) {
    await messageBox('Invitation', (action === 'accept' ? 'Could not accept: ' : 'Could not decline: ') + e.message);
  }
  loadFolders();
}

function folderCard(f, devices) {
  const paths = (f.device_paths || []).filter((p) => p.local_path);
  const accepted = (f.shares || []).filter((s) => s.status === 'accepted').length;
  const expanded = state.expanded.has(f.id);
  const summary = [paths.length + (paths.length === 1 ? ' computer' : ' computers')];
  if (accepted) summary.push('shared with ' + accepted);
  if (f.permission && f.permission !== 'owner') summary.push('from ' + (f.owner_name || f.owner_email) + ' · ' + permissionText(f.permission));
  const head = el('button', { type: 'button', class: 'folder-head row', 'aria-expanded': String(expanded),
    onclick: () => {
      if (state.expanded.has(f.id)) state.expanded.delete(f.id); else state.expanded.add(f.id);
      const open = state.expanded.has(f.id);
      head.setAttribute('aria-expanded', String(open));
      body.hidden = !open;
    } },
  chevron(),
  el('div', { class: 'icon', 'aria-hidden': 'true' }, '📂'),
  el('div', { class: 'grow' }, el('b', { class: 'folder-label' }, f.label),
    el('div', { class: 'muted small' }, summary.join(' · '))),
  el('div', { class: 'folder-state' }, el('span', { class: 'badge state-badge' }, '…')));

  const body = el('div', { class: 'folder-body', hidden: !expanded });
  body.append(el('h3', {}, 'Local path on each computer'));
  const rows = devices.map((d) => {
    const stored = (f.device_paths || []).find((p) => p.device_id === d.id && p.local_path);
    return el('div', { class: 'item device-path', 'data-device': d.id },
      el('div', { class: 'icon', 'aria-hidden': 'true' }, PLATFORM_ICONS[d.platform] || '💻'),
      el('div', { class: 'grow' }, el('div', {}, (d.username || '…') + '@' + d.name),
        el('div', { class: 'mono muted small path' }, stored ? stored.local_path : state.suggested[f.id][d.id])),
      stored ? el('span', { class: 'badge' }, 'Added') : null,
      stored ? el('button', { type: 'button', class: 'small', onclick: () => stopSync(f, d) }, 'Remove')
        : el('button', { type: 'button', class: 'small primary', onclick: () => syncHere(f, d) }, '+ Sync here'));
  });
  body.append(el('div', { class: 'list' }, rows.length ? rows : el('div', { class: 'muted small' }, 'No computers yet')));

  if (Array.isArray(f.shares)) {
    body.append(el('h3', {}, 'Shared with'));
    body.append(el('div', { class: 'list' }, f.shares.map((s) => el('div', { class: 'item share-row' },
      el('div', { class: 'avatar', 'aria-hidden': 'true' }, initial(s.shared_with_name || s.shared_with_email)),
      el('div', { class: 'grow' }, el('b', {}, s.shared_with_name || s.shared_with_email),
        el('div', { class: 'muted small' }, s.shared_with_email)),
      shareBadge(f, s),
      el('span', { class: 'muted small' }, permissionText(s.permission)),
      el('button', { type: 'button', class: 'small danger', 'aria-label': 'Remove share', title: 'Remove share',
        onclick: () => revokeShare(f, s) }, '✕')))));
    const email = el('input', { type: 'email', placeholder: 'E-mail address', 'aria-label': 'E-mail address to invite' });
    const perm = el('select', { 'aria-label': 'Permission' },
      el('option', { value: 'readwrite' }, 'Read & write'), el('option', { value: 'readonly' }, 'Read only'));
    const err = el('div', { class: 'error-text invite-error', role: 'alert', hidden: true });
    body.append(el('form', { class: 'invite-line', onsubmit: (e) => {
      e.preventDefault();
      const address = email.value.trim();
      err.textContent = address ? '' : ENTER_EMAIL;
      err.hidden = !err.textContent;
      if (address) share(f, address, perm.value);
    } }, email, perm, el('button', { type: 'submit', class: 'primary' }, 'Invite')), err);
  }
  if (f.syncthing_id) body.append(historySection(f.syncthing_id));
  body.append(el('div', { class: 'row', style: 'justify-content:flex-end;margin-top:16px' },
    el('button', { type: 'button', class: 'small danger', onclick: () => deleteFolder(f) }, 'Delete folder')));
  return el('div', { class: 'card folder-card', 'data-folder': f.id, 'data-engine-id': f.syncthing_id || null }, head, body);
}

// A share's state: invited, accepted, then, once the member's computers hold the folder, how far
// they are with it as this computer's engine sees them.
function shareBadge(f, s) {
  if (s.status !== 'accepted') return el('span', { class: 'badge amber' }, s.status === 'pending' ? 'invited' : s.status);
  const badge = el('span', { class: 'badge green' }, 'accepted');
  const ids = (f.device_paths || []).filter((p) => p.user_id === s.shared_with_id && p.syncthing_device_id)
    .map((p) => p.syncthing_device_id);
  if (ids.length && f.syncthing_id) {
    Promise.all(ids.map((id) => api('GET', '/ui/syncthing/rest/db/completion?folder=' + encodeURIComponent(f.syncthing_id) +
      '&device=' + encodeURIComponent(id))))
      .then((done) => { badge.textContent = done.every((c) => c && c.completion >= 100) ? 'up to date' : 'syncing'; })
      .catch(() => { /* stays "accepted" */ });
  }
  return badge;
}

async function syncHere(f, d) {
  const path = await promptBox('Sync here', 'Where should ' + d.name + ' keep “' + f.label + '”?', state.suggested[f.id][d.id],
    'Sync here', (p) => pathRefusal(d, p));
  if (path === null) return;
  try {
    await api('PUT', '/ui/folders/' + encodeURIComponent(f.id) + '/paths/' + encodeURIComponent(d.id), { local_path: path.trim() });
  } catch (e) {
    await messageBox('Sync here', 'Failed to enable sync: ' + e.message);
  }
  loadFolders();
}

function stopSync(f, d) {
  return confirmedRequest({
    title: 'Stop syncing', message: 'Stop syncing this folder on ' + d.name + '?\nFiles already there are not deleted.',
    okLabel: 'Stop syncing', method: 'DELETE',
    path: '/ui/folders/' + encodeURIComponent(f.id) + '/paths/' + encodeURIComponent(d.id),
    failText: 'Failed to remove: ', reload: loadFolders,
  });
}

async function share(f, email, permission) {
  try {
    await api('POST', '/ui/folders/' + encodeURIComponent(f.id) + '/shares', { email, permission });
    toast('Invite sent to ' + email);
  } catch (e) {
    await messageBox('Share', 'Share failed: ' + e.message);
  }
  loadFolders();
}

async function revokeShare(f, s) {
  try {
    await api('DELETE', '/ui/folders/' + encodeURIComponent(f.id) + '/shares/' + encodeURIComponent(s.id));
  } catch (e) {
    await messageBox('Share', 'Could not remove share: ' + e.message);
  }
  loadFolders();
}

function deleteFolder(f) {
  return confirmedRequest({
    title: 'Delete folder', message: 'Delete folder: ' + f.label + '?\nFiles on your computers are not deleted.',
    okLabel: 'Delete', method: 'DELETE', path: '/ui/folders/' + encodeURIComponent(f.id),
    failText: 'Delete failed: ', reload: loadFolders,
  });
}

// Why a new folder's name is refused, or '' when it is fine. The name becomes a folder on every
// computer, so it has to be one name, not a path; names differing only in case clash on a Mac.
function folderNameRefusal(label, taken) {
  if (!label) return 'Enter a name for the folder';
  if (label.includes('/') || label.includes('\\')) return 'A folder name cannot contain “/” or “\\”';
  if (label === '.' || label === '..') return '“' + label + '” cannot be a folder name';
  const lower = label.toLowerCase();
  const clash = taken.find((t) => t.toLowerCase() === lower);
  if (clash !== undefined) return 'There is already a folder named “' + clash + '”';
  return '';
}

async function createFolder(e) {
  e.preventDefault();
  const label = $('new-folder-label').value.trim();
  const err = $('new-folder-error');
  err.textContent = folderNameRefusal(label, state.folderLabels);
  err.hidden = !err.textContent;
  if (err.textContent) return;
  try {
    await api('POST', '/ui/folders', { label });
    $('new-folder-label').value = '';
    $('new-folder-form').hidden = true;
  } catch (err) {
    await messageBox('New folder', 'Create failed: ' + err.message);
  }
  loadFolders();
}

$('new-folder-btn').addEventListener('click', () => { $('new-folder-form').hidden = false; $('new-folder-label').focus(); });
$('new-folder-cancel').addEventListener('click', () => { $('new-folder-form').hidden = true; $('new-folder-error').hidden = true; });
$('new-folder-form').addEventListener('submit', createFolder);
