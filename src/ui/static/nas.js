// NAS / Network Drive: the SMB shares this computer mounts.
import { api } from './api.js';
import { state } from './frame.js';
import { $, confirmedRequest, el, showResult } from './widgets.js';

const NAS_POLL_MS = 2000;

export async function loadNAS(again) {
  const list = $('nas-list');
  if (!again) list.replaceChildren(el('div', { class: 'card empty' }, 'Loading…'));
  let shares;
  try {
    shares = ((await api('GET', '/ui/nas')) || {}).nas || [];
  } catch (e) {
    list.replaceChildren(el('div', { class: 'card empty' }, el('b', {}, 'Could not load NAS connections'), e.message));
    return;
  }
  if (!shares.length) {
    list.replaceChildren(el('div', { class: 'card empty' }, el('b', {}, 'No network drives'), 'Add one with “+ Add NAS”.'));
    return;
  }
  list.replaceChildren(...shares.map((n) => el('div', { class: 'card row nas-card' },
    el('div', { class: 'icon', 'aria-hidden': 'true' }, '🗄️'),
    el('div', { class: 'grow' }, el('b', {}, n.name),
      el('div', { class: 'mono muted small' }, n.host + ' / ' + n.share),
      n.mounted_at ? el('div', { class: 'small mount-state', style: 'color:var(--green)' }, 'Mounted at: ' + n.mounted_at)
        : el('div', { class: 'small mount-state', style: n.mount_error ? 'color:var(--red)' : '' },
          n.mount_error ? 'Not mounted: ' + n.mount_error : 'Not mounted yet'),
      n.smb_username ? el('div', { class: 'muted small' }, 'User: ' + n.smb_username) : null),
    el('button', { type: 'button', class: 'small danger', onclick: () => removeNAS(n) }, 'Remove'))));
  // A share just saved is being mounted in the background: its outcome is asked for again.
  clearTimeout(state.nasTimer);
  const tries = again || 0;
  if (shares.some((n) => !n.mounted_at && !n.mount_error) && !$('view-nas').hidden && tries < 30) {
    state.nasTimer = setTimeout(() => loadNAS(tries + 1), NAS_POLL_MS);
  }
}

function nasFields() {
  return {
    name: $('nas-name').value.trim(), host: $('nas-host').value.trim(), share: $('nas-share').value.trim(),
    smb_username: $('nas-user').value.trim(), smb_password: $('nas-pass').value,
  };
}

function updateNASNote() {
  const v = nasFields();
  $('nas-note').textContent = 'The share will be mounted at ~/Tavrin/NAS/' + (v.name || v.host || '<name>');
}

async function testNAS() {
  const v = nasFields();
  const out = $('nas-result');
  if (!v.host || !v.share) { showResult(out, false, 'Enter host and share name first.'); return; }
  showResult(out, null, 'Connecting to ' + v.host + '/' + v.share + ' ...');
  try {
    const r = (await api('POST', '/ui/nas/test', { host: v.host, share: v.share, smb_username: v.smb_username, smb_password: v.smb_password })) || {};
    if (r.ok === true) showResult(out, true, '✅ Connection successful — share is reachable.');
    else showResult(out, false, '❌ ' + (r.error || 'Could not connect to share.'));
  } catch (e) {
    showResult(out, false, '❌ Test failed: ' + e.message);
  }
}

async function saveNAS(e) {
  e.preventDefault();
  const v = nasFields();
  const out = $('nas-result');
  if (!v.host || !v.share) { showResult(out, false, 'Host and share name are required.'); return; }
  try {
    await api('POST', '/ui/nas', { name: v.name || v.host, host: v.host, share: v.share, smb_username: v.smb_username, smb_password: v.smb_password });
  } catch (err) {
    showResult(out, false, 'Failed to add NAS: ' + err.message);
    return;
  }
  closeNASForm();
  loadNAS();
}

function closeNASForm() {
  $('nas-form').reset();
  $('nas-form').hidden = true;
  showResult($('nas-result'), null, '');
}

function removeNAS(n) {
  return confirmedRequest({
    title: 'Remove network drive', message: 'Remove “' + n.name + '” (' + n.host + '/' + n.share + ')?',
    okLabel: 'Remove', method: 'DELETE', path: '/ui/nas/' + encodeURIComponent(n.id),
    failText: 'Failed to remove: ', reload: loadNAS,
  });
}

$('nas-add-btn').addEventListener('click', () => { $('nas-form').hidden = false; updateNASNote(); $('nas-name').focus(); });
$('nas-cancel').addEventListener('click', closeNASForm);
$('nas-test').addEventListener('click', testNAS);
$('nas-form').addEventListener('submit', saveNAS);
$('nas-name').addEventListener('input', updateNASNote);
$('nas-host').addEventListener('input', updateNASNote);
