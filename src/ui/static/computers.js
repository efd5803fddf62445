// Computers: the account's computers, and the upgrade command sent to one.
import { api } from './api.js';
import { loadList, state } from './frame.js';
import { $, PLATFORM_ICONS, ago, confirmBox, el, emptyState, messageBox } from './widgets.js';

export async function loadDevices() {
  const list = $('devices-list');
  const devices = await loadList(list, '/ui/devices', 'devices', 'Could not load computers');
  if (!devices) return;
  let latest = '';
  try { latest = ((await api('GET', '/ui/latest-version')) || {}).version || ''; } catch (e) { /* own version */ }
  state.latestVersion = latest || state.version;
  if (!devices.length) {
    list.replaceChildren(emptyState('No computers yet', 'Install Tavrin on your other computers'));
    return;
  }
  list.replaceChildren(...devices.map(deviceRow));
}

function deviceRow(d) {
  const meta = [d.username, d.platform].filter(Boolean);
  if (d.last_seen_at) meta.push(ago(d.last_seen_at));
  let versionPart = null;
  if (d.agent_version && d.agent_version !== state.latestVersion) {
    versionPart = el('button', { type: 'button', class: 'small primary', onclick: () => upgrade(d) }, '⬆ Upgrade');
  } else if (d.agent_version) {
    versionPart = el('span', { class: 'badge green' }, '✓ v' + d.agent_version);
  }
  return el('div', { class: 'item' },
    el('div', { class: 'icon', 'aria-hidden': 'true' }, PLATFORM_ICONS[d.platform] || '💻'),
    el('div', { class: 'grow' },
      el('div', { class: 'row wrap', style: 'gap:8px' }, el('b', {}, d.name || 'Unnamed computer'),
        d.agent_version ? el('span', { class: 'badge' }, 'v' + d.agent_version) : null),
      el('div', { class: 'muted small' }, meta.join(' · ')),
      d.syncthing_device_id ? el('div', { class: 'mono muted small' }, d.syncthing_device_id) : null),
    versionPart,
    el('span', { class: d.is_online ? 'badge green' : 'badge' }, d.is_online ? 'Online' : 'Offline'));
}

async function upgrade(d) {
  const ok = await confirmBox('Upgrade computer', 'Send upgrade command to ' + d.name +
    '?\nThe computer will update and restart within about 2 minutes.', 'Send upgrade');
  if (!ok) return;
  try {
    await api('POST', '/ui/device-command/' + encodeURIComponent(d.id), { command: 'upgrade' });
    await messageBox('Upgrade', 'Upgrade command sent to ' + d.name);
  } catch (e) {
    await messageBox('Upgrade', 'Could not send upgrade command: ' + e.message);
  }
}
