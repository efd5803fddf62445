// Nothing lost: the conflicts the engine kept copies of, with the three ways to settle each, and a
// folder's version history (how long it is kept, what it holds, restoring a file).
import { api } from './api.js';
import { $, el, openModal, toast } from './widgets.js';

function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1024 / 1024).toFixed(1) + ' MB';
}

function timeText(iso) {
  if (!iso) return 'unknown time';
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString();
}

const KEEP_DONE = {
  original: 'Kept the original; the other version is in the folder\'s history.',
  conflict: 'Kept the other version; the original is in the folder\'s history.',
  both: 'Kept both',
};

async function resolve(c, keep, row) {
  for (const b of row.querySelectorAll('button')) b.disabled = true;
  try {
    const r = await api('POST', '/ui/conflicts/resolve', { folder_id: c.folder_id, conflict_path: c.conflict_path, keep });
    toast(keep === 'both' ? KEEP_DONE.both + ': ' + ((r && r.path) || c.path) : KEEP_DONE[keep]);
  } catch (err) {
    toast('Could not resolve the conflict: ' + err.message);
  }
  loadConflicts();
}

function conflictRow(c) {
  const row = el('div', { class: 'item conflict-row', 'data-conflict': c.conflict_path });
  row.append(
    el('div', { class: 'icon', 'aria-hidden': 'true' }, '⚠️'),
    el('div', { class: 'grow' },
      el('b', { class: 'conflict-path' }, c.folder_label + ': ' + c.path),
      el('div', { class: 'muted small' }, 'This version: ' + (c.original_mod_time ? sizeText(c.original_size) + ', ' +
        timeText(c.original_mod_time) : 'no longer there')),
      el('div', { class: 'muted small' }, 'Other version (' + c.from + '): ' + sizeText(c.size) + ', ' +
        timeText(c.time))),
    el('button', { type: 'button', class: 'small', 'data-keep': 'original', onclick: () => resolve(c, 'original', row) },
      'Keep this version'),
    el('button', { type: 'button', class: 'small', 'data-keep': 'conflict', onclick: () => resolve(c, 'conflict', row) },
      'Keep other version'),
    el('button', { type: 'button', class: 'small primary', 'data-keep': 'both', onclick: () => resolve(c, 'both', row) },
      'Keep both'));
  return row;
}

// The Overview's count and list; a failed request leaves both as they were.
export async function loadConflicts() {
  let list;
  try {
    list = ((await api('GET', '/ui/conflicts')) || {}).conflicts || [];
  } catch (e) {
    return;
  }
  $('stat-conflicts').textContent = String(list.length);
  $('conflicts-card').hidden = list.length === 0;
  $('conflicts-list').replaceChildren(...list.map(conflictRow));
}

async function restore(engineId, file, version, row) {
  for (const b of row.querySelectorAll('button')) b.disabled = true;
  try {
    const r = await api('POST', '/ui/folders/' + encodeURIComponent(engineId) + '/versions/restore',
      { path: file.path, version_time: version.version_time });
    toast('Restored ' + ((r && r.path) || file.path) + ' from ' + timeText(version.version_time) + '.');
  } catch (err) {
    toast('Could not restore ' + file.path + ': ' + err.message);
  }
  showVersions(engineId);
}

// The files the folder's history holds, each with its versions newest first.
async function showVersions(engineId) {
  let files;
  try {
    files = ((await api('GET', '/ui/folders/' + encodeURIComponent(engineId) + '/versions')) || {}).files || [];
  } catch (err) {
    toast('Could not read the folder\'s history: ' + err.message);
    return;
  }
  const content = el('div', { class: 'list versions-list' }, files.length ? files.map((f) => el('div', { class: 'version-file' },
    el('b', {}, f.path),
    (f.versions || []).map((v) => {
      const row = el('div', { class: 'item version-row' },
        el('div', { class: 'grow muted small' }, 'Kept ' + timeText(v.version_time) + ' · ' + sizeText(v.size) +
          ' · changed ' + timeText(v.mod_time)));
      row.append(el('button', { type: 'button', class: 'small primary', onclick: () => restore(engineId, f, v, row) },
        'Restore'));
      return row;
    }))) : el('div', { class: 'muted small' }, 'No deleted or replaced files are kept.'));
  openModal({ title: 'Deleted files', content, actions: [{ label: 'Close', value: null }] });
}

// The folder card's part: days kept and the history itself.
export function historySection(engineId) {
  const days = el('input', { type: 'number', min: '0', max: '3650', class: 'keep-days', style: 'width:6em',
    'aria-label': 'Days to keep' });
  const note = el('span', { class: 'muted small keep-note' });
  api('GET', '/ui/folders/' + encodeURIComponent(engineId) + '/versioning')
    .then((r) => { days.value = String(r && r.keep_days >= 0 ? r.keep_days : ''); })
    .catch(() => { note.textContent = 'Not on this computer'; });
  const save = async () => {
    const n = Number(days.value);
    try {
      await api('PUT', '/ui/folders/' + encodeURIComponent(engineId) + '/versioning', { keep_days: n });
      toast(n === 0 ? 'Deleted and replaced files are no longer kept.' : 'Deleted and replaced files are kept for ' +
        n + ' days.');
    } catch (err) {
      toast('Could not change the history: ' + err.message);
    }
  };
  return el('div', { class: 'history' },
    el('h3', {}, 'History'),
    el('div', { class: 'row wrap' },
      el('label', { class: 'grow' }, 'Keep deleted and replaced files for ', days, ' days (0 turns it off) '),
      el('button', { type: 'button', class: 'small', onclick: save }, 'Save'),
      el('button', { type: 'button', class: 'small deleted-files', onclick: () => showVersions(engineId) },
        'Deleted files'),
      note));
}
