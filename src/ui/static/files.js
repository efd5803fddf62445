// Files: browsing the synced folders on this computer, and uploading into one.
import { TOKEN_HEADER, api, changeToken } from './api.js';
import { state } from './frame.js';
import { $, copyText, el, emptyState, messageBox, promptBox, toast } from './widgets.js';

const FILE_KINDS = [
  ['🖼️', ['png', 'jpg', 'jpeg', 'gif', 'webp', 'bmp', 'svg', 'heic', 'tif', 'tiff', 'ico']],
  ['🎞️', ['mp4', 'mov', 'avi', 'mkv', 'webm', 'm4v', 'wmv']],
  ['🎵', ['mp3', 'wav', 'flac', 'aac', 'm4a', 'ogg', 'opus']],
  ['📕', ['pdf', 'doc', 'docx', 'txt', 'md', 'rtf', 'odt', 'pages', 'ppt', 'pptx', 'key']],
  ['📦', ['zip', 'tar', 'gz', 'tgz', 'bz2', 'xz', '7z', 'rar', 'dmg', 'iso']],
  ['🧩', ['js', 'ts', 'py', 'go', 'c', 'cc', 'cpp', 'h', 'hpp', 'rs', 'java', 'rb', 'sh', 'json', 'html', 'css', 'swift', 'yml', 'yaml']],
  ['📊', ['xls', 'xlsx', 'csv', 'ods', 'numbers']],
];

function fileIcon(f) {
  if (f.is_dir) return '📁';
  const dot = f.name.lastIndexOf('.');
  const ext = dot > 0 ? f.name.slice(dot + 1).toLowerCase() : '';
  for (const [icon, exts] of FILE_KINDS) if (exts.includes(ext)) return icon;
  return '📄';
}

export function formatSize(n) {
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  if (n < 1024 * 1024 * 1024) return (n / 1024 / 1024).toFixed(1) + ' MB';
  return (n / 1024 / 1024 / 1024).toFixed(2) + ' GB';
}

// The trail starts at the synced folder being browsed: nothing above it is offered.
function renderCrumbs(dir) {
  const crumbs = [el('button', { type: 'button', onclick: () => loadFiles('') }, 'Synced Folders')];
  const root = state.filesRoot;
  if (dir && root) {
    const sep = root.path.includes('\\') ? '\\' : '/';
    const add = (name, target) => {
      crumbs.push(el('span', { 'aria-hidden': 'true' }, '›'));
      crumbs.push(el('button', { type: 'button', onclick: () => loadFiles(target) }, name));
    };
    add(root.name, root.path);
    let target = root.path;
    for (const part of dir.slice(root.path.length).split(sep).filter(Boolean)) {
      target += sep + part;
      add(part, target);
    }
  }
  $('crumbs').replaceChildren(...crumbs);
}

function insideRoot(dir, root) {
  if (!root) return false;
  const sep = root.path.includes('\\') ? '\\' : '/';
  return dir === root.path || dir.startsWith(root.path.endsWith(sep) ? root.path : root.path + sep);
}

export async function loadFiles(dir, rootName) {
  const list = $('files-list');
  if (!dir) state.filesRoot = null;
  else if (rootName !== undefined) state.filesRoot = { name: rootName, path: dir };
  else if (!insideRoot(dir, state.filesRoot)) dir = '';
  if (dir !== state.filesDir) $('upload-status').hidden = true;
  renderCrumbs(dir);
  $('upload-btn').hidden = !dir;
  let answer;
  try {
    answer = await api('GET', dir ? '/ui/files?path=' + encodeURIComponent(dir) : '/ui/files');
  } catch (e) {
    list.replaceChildren(el('div', { class: 'empty' }, 'Could not load files: ' + e.message));
    return;
  }
  state.filesDir = dir;
  const files = (answer && answer.files) || [];
  const ordered = files.filter((f) => f.is_dir).concat(files.filter((f) => !f.is_dir));
  state.filePaths = ordered.map((f) => f.path);
  state.fileNames = ordered.map((f) => f.name);
  if (!ordered.length) {
    list.replaceChildren(dir ? emptyState('Empty folder')
      : emptyState('No synced folders yet', 'Enable sync on a folder from the Sync Folders page'));
    return;
  }
  list.replaceChildren(...ordered.map((f, i) => el('div', {
    class: f.is_dir ? 'item file-row dir' : 'item file-row', 'data-index': String(i),
    tabindex: f.is_dir ? '0' : null, role: f.is_dir ? 'button' : null,
  },
  el('div', { class: 'icon', 'aria-hidden': 'true' }, fileIcon(f)),
  el('div', { class: 'grow ellipsis' }, f.name),
  f.is_dir ? null : el('span', { class: 'size' }, formatSize(Number(f.size) || 0)),
  f.mod_time ? el('span', { class: 'time' }, f.mod_time) : null,
  f.is_dir ? el('span', { class: 'muted', 'aria-hidden': 'true' }, '›')
    : el('button', { type: 'button', class: 'small', 'data-share': String(i) }, 'Share'))));
}

// Rows carry their position only; the path comes from the list the view keeps.
function onFilesClick(e) {
  const share = e.target.closest('button[data-share]');
  if (share) { shareFile(state.filePaths[Number(share.dataset.share)]); return; }
  const row = e.target.closest('.file-row.dir');
  if (!row) return;
  const i = Number(row.dataset.index);
  // From the list of synced folders, a row opens a new trail named after the folder.
  if (state.filesDir) loadFiles(state.filePaths[i]);
  else loadFiles(state.filePaths[i], state.fileNames[i]);
}

async function shareFile(path) {
  if (path === undefined) return;
  if (await copyText(path)) toast('Copied the file\'s path to the clipboard.');
  else await promptBox('Share', 'Copy the file\'s path:', path, 'Done');
}

// One file per request, its bytes as the body, so the agent can stream it to disk.
function uploadOne(dir, file, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/ui/files/upload?path=' + encodeURIComponent(dir) + '&name=' + encodeURIComponent(file.name));
    xhr.setRequestHeader('Content-Type', 'application/octet-stream');
    xhr.setRequestHeader(TOKEN_HEADER, changeToken());
    xhr.upload.onprogress = (e) => { if (e.lengthComputable) onProgress(e.loaded); };
    xhr.onload = () => {
      if (xhr.status >= 200 && xhr.status <= 299) resolve(JSON.parse(xhr.responseText).name);
      else reject(new Error(xhr.responseText.trim() || 'HTTP ' + xhr.status));
    };
    xhr.onerror = () => reject(new Error('The connection to Tavrin was lost'));
    xhr.send(file);
  });
}

async function upload(files) {
  const dir = state.filesDir;
  const total = files.reduce((sum, f) => sum + f.size, 0) || 1;
  const bar = $('upload-bar');
  const show = (done, text) => {
    const pct = Math.min(100, Math.round(done * 100 / total));
    bar.firstElementChild.style.width = pct + '%';
    bar.setAttribute('aria-valuenow', String(pct));
    $('upload-text').textContent = text;
  };
  $('upload-status').hidden = false;
  const stored = [];
  let sent = 0;
  let failure = null;
  for (const f of files) {
    show(sent, 'Uploading ' + f.name + '…');
    try {
      stored.push(await uploadOne(dir, f, (loaded) => show(sent + loaded, 'Uploading ' + f.name + '…')));
    } catch (e) {
      failure = e;
      break;
    }
    sent += f.size;
  }
  await loadFiles(dir);
  if (failure) {
    $('upload-status').hidden = true;
    await messageBox('Upload', 'Upload failed: ' + failure.message);
    return;
  }
  show(total, 'Uploaded: ' + stored.join(', '));
}

$('files-list').addEventListener('click', onFilesClick);
$('files-list').addEventListener('keydown', (e) => {
  if ((e.key === 'Enter' || e.key === ' ') && e.target.matches('.file-row.dir')) { e.preventDefault(); e.target.click(); }
});
$('upload-btn').addEventListener('click', () => $('upload-input').click());
$('upload-input').addEventListener('change', (e) => { const files = Array.from(e.target.files); e.target.value = ''; upload(files); });
