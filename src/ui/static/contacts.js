// Contacts, and pairing with a contact or with another computer by its device ID.
import { ENTER_EMAIL, api } from './api.js';
import { loadList, state } from './frame.js';
import { $, confirmBox, el, emptyState, initial, messageBox, modalClose, openModal } from './widgets.js';

export async function loadContacts() {
  const list = $('contacts-list');
  const contacts = await loadList(list, '/ui/contacts', 'contacts', 'Could not load contacts');
  if (!contacts) return;
  state.contacts = contacts;
  if (!contacts.length) {
    list.replaceChildren(emptyState('No contacts yet', 'Add someone by their e-mail address to sync with them.'));
    return;
  }
  list.replaceChildren(...contacts.map((c) => el('div', { class: 'item' },
    el('div', { class: 'avatar', 'aria-hidden': 'true' }, initial(c.display_name || c.email)),
    el('div', { class: 'grow' },
      el('b', {}, c.display_name || c.email),
      el('div', { class: 'muted small' }, c.email),
      c.mutual ? null : el('div', { class: 'small', style: 'color:var(--amber)' }, 'Waiting for them to add you back')),
    el('span', { class: c.is_online ? 'badge green' : 'badge' }, c.is_online ? 'Online' : 'Offline'),
    c.mutual ? el('button', { type: 'button', class: 'small primary', onclick: () => pairContact(c) }, 'Pair') : null)));
}

async function pairContact(c) {
  const name = c.display_name || c.email;
  const ok = await confirmBox('Pair with ' + name, 'Send pair invite to ' + name +
    '?\nThis shares the common folder with them.', 'Send invite');
  if (!ok) return false;
  try {
    await api('POST', '/ui/pair', { contact_user_id: c.id });
    await messageBox('Pairing', 'Pair invite sent to ' + name + '. Waiting for them to accept.');
    return true;
  } catch (e) {
    await messageBox('Pairing', 'Pair failed: ' + e.message);
    return false;
  }
}

function addContactDialog() {
  const input = el('input', { type: 'email', placeholder: 'name@example.com', 'aria-label': 'E-mail address' });
  const err = el('div', { class: 'error-text', role: 'alert' });
  openModal({
    title: 'Add contact',
    message: 'They will see you once they add you back.',
    content: el('div', { style: 'margin-top:12px' }, input, err),
    actions: [{ label: 'Cancel', value: null }, {
      label: 'Add', kind: 'primary', run: async (close) => {
        const email = input.value.trim();
        if (!email) { err.textContent = ENTER_EMAIL; return; }
        try {
          await api('POST', '/ui/contacts', { email });
          close(true);
          loadContacts();
        } catch (e) {
          err.textContent = 'Could not add contact: ' + e.message;
        }
      },
    }],
  });
}

const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

function luhnBase32(group) {
  let factor = 1;
  let sum = 0;
  for (const c of group) {
    const addend = factor * BASE32.indexOf(c);
    factor = factor === 2 ? 1 : 2;
    sum += Math.floor(addend / 32) + (addend % 32);
  }
  return BASE32[(32 - (sum % 32)) % 32];
}

// The agent takes an engine device ID only as 8 groups of 7 with their check characters; people
// paste it in lower case, without dashes or with spaces, so those are put right first. '' when
// it is not a device ID.
function canonicalDeviceID(text) {
  const plain = String(text || '').toUpperCase().replace(/[\s-]/g, '');
  if (plain.length !== 56 || ![...plain].every((c) => BASE32.includes(c))) return '';
  for (let at = 0; at < 56; at += 14) {
    if (luhnBase32(plain.slice(at, at + 13)) !== plain[at + 13]) return '';
  }
  return plain.match(/.{7}/g).join('-');
}

// Why a typed device ID cannot be paired with, or '' when it can.
function deviceIDRefusal(id) {
  if (!id.trim()) return 'Device ID is required';
  const canonical = canonicalDeviceID(id);
  if (!canonical) return 'That is not a valid device ID';
  if (canonical === canonicalDeviceID(state.deviceId)) return 'That is this computer\'s own ID';
  return '';
}

function pairDialog() {
  const tabContacts = el('button', { type: 'button', role: 'tab', 'aria-selected': 'true' }, 'From contacts');
  const tabManual = el('button', { type: 'button', role: 'tab', 'aria-selected': 'false' }, 'By device ID');
  const mutual = state.contacts.filter((c) => c.mutual);
  let closeDialog = () => {};
  const fromContacts = el('div', { class: 'list' }, mutual.length ? mutual.map((c) => el('div', { class: 'item' },
    el('div', { class: 'avatar', 'aria-hidden': 'true' }, initial(c.display_name || c.email)),
    el('div', { class: 'grow' }, el('b', {}, c.display_name || c.email), el('div', { class: 'muted small' }, c.email)),
    el('button', { type: 'button', class: 'small primary', onclick: async () => {
      closeDialog(null);
      await pairContact(c);
    } }, 'Invite'))) : el('div', { class: 'empty' }, 'No mutual contacts yet. Add contacts first.'));
  const idInput = el('input', { id: 'pair-device-id', spellcheck: 'false', placeholder: 'XXXXXXX-XXXXXXX-…' });
  const nameInput = el('input', { id: 'pair-name', placeholder: 'Remote computer' });
  const err = el('div', { class: 'error-text', role: 'alert' });
  const addBtn = el('button', { type: 'button', class: 'primary', onclick: async () => {
    err.textContent = deviceIDRefusal(idInput.value);
    if (err.textContent) return;
    const name = nameInput.value.trim() || 'Remote computer';
    try {
      await api('POST', '/ui/pair/manual', { device_id: canonicalDeviceID(idInput.value), name });
      closeDialog(null);
      messageBox('Computer added', name + ' was added. Tavrin connects to it when it is online.');
    } catch (e) {
      err.textContent = 'Could not add computer: ' + e.message;
    }
  } }, 'Add computer');
  for (const input of [idInput, nameInput]) {
    input.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); addBtn.click(); } });
  }
  const manual = el('div', { hidden: true },
    el('label', { for: 'pair-device-id' }, 'Their device ID'), idInput,
    el('label', { for: 'pair-name' }, 'Display name'), nameInput, err,
    el('div', { class: 'row', style: 'justify-content:flex-end;margin-top:6px' }, addBtn));
  const select = (contacts) => {
    tabContacts.setAttribute('aria-selected', String(contacts));
    tabManual.setAttribute('aria-selected', String(!contacts));
    fromContacts.hidden = !contacts;
    manual.hidden = contacts;
    if (!contacts) idInput.focus();
  };
  tabContacts.addEventListener('click', () => select(true));
  tabManual.addEventListener('click', () => select(false));
  const done = openModal({
    title: 'Pair a computer',
    message: 'Pair with a contact, or add another computer by its device ID.',
    content: el('div', {}, el('div', { class: 'tabs', role: 'tablist' }, tabContacts, tabManual), fromContacts, manual),
    actions: [{ label: 'Close', value: null }],
  });
  closeDialog = modalClose;
  return done;
}

$('add-contact-btn').addEventListener('click', addContactDialog);
$('nav-pair').addEventListener('click', pairDialog);
