// The page's shared widgets: building nodes, notices, dialogs, and the few formats several views use.
import { api } from './api.js';

export const $ = (id) => document.getElementById(id);

// Every piece of text from a server reaches the page through here: strings become text nodes.
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return node;
}

// ---------- notices and dialogs ----------

export function toast(text) {
  const t = el('div', { class: 'toast', role: 'status' }, text);
  $('toasts').append(t);
  setTimeout(() => t.remove(), 5000);
}

export let modalClose = null;

// Opens a dialog; resolves with what its action passes to close(), or null when dismissed.
export function openModal({ title, message, content, actions }) {
  if (modalClose) modalClose(null);
  const modal = $('modal');
  const previous = document.activeElement;
  return new Promise((resolve) => {
    const box = el('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': 'modal-title' },
      el('h2', { id: 'modal-title' }, title),
      message ? el('p', {}, message) : null,
      content || null);
    const close = (value) => {
      modalClose = null;
      modal.hidden = true;
      modal.replaceChildren();
      document.removeEventListener('keydown', onKey, true);
      if (previous && previous.focus) previous.focus();
      resolve(value);
    };
    const buttons = (actions || []).map((a) => el('button', {
      type: 'button', class: a.kind || null, 'data-action': a.label,
      onclick: () => a.run ? a.run(close) : close(a.value),
    }, a.label));
    box.append(el('div', { class: 'actions' }, buttons));
    const primary = buttons.filter((b) => b.classList.contains('primary')).pop();
    const onKey = (e) => {
      if (e.key === 'Escape') { e.preventDefault(); close(null); }
      else if (e.key === 'Enter' && e.target.tagName === 'INPUT' && primary && box.contains(e.target)) {
        e.preventDefault();
        primary.click();
      }
    };
    document.addEventListener('keydown', onKey, true);
    modal.onmousedown = (e) => { if (e.target === modal) close(null); };
    modal.replaceChildren(box);
    modal.hidden = false;
    modalClose = close;
    const first = box.querySelector('input, select') || buttons[buttons.length - 1];
    if (first) first.focus();
  });
}

export function messageBox(title, message) {
  return openModal({ title, message, actions: [{ label: 'OK', kind: 'primary', value: true }] });
}

export async function confirmBox(title, message, okLabel, danger) {
  const v = await openModal({ title, message, actions: [
    { label: 'Cancel', value: false },
    { label: okLabel || 'OK', kind: danger ? 'danger' : 'primary', value: true }] });
  return v === true;
}

// check(value) returns why the value is refused, or '' to accept it; a refusal keeps the dialog open.
export async function promptBox(title, message, initial, okLabel, check) {
  const input = el('input', { type: 'text', spellcheck: 'false', 'aria-label': title });
  const err = el('div', { class: 'error-text', role: 'alert' });
  input.value = initial || '';
  const v = await openModal({ title, message, content: el('div', { style: 'margin-top:12px' }, input, err), actions: [
    { label: 'Cancel', value: null },
    { label: okLabel || 'OK', kind: 'primary', run: (close) => {
      err.textContent = check ? check(input.value) : '';
      if (!err.textContent) close(input.value);
    } }] });
  return v;
}

export function chevron() {
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  svg.setAttribute('viewBox', '0 0 16 16');
  svg.setAttribute('class', 'chev');
  svg.setAttribute('aria-hidden', 'true');
  const line = document.createElementNS(ns, 'path');
  line.setAttribute('d', 'M6 3l5 5-5 5');
  svg.append(line);
  return svg;
}

export function emptyState(title, hint) {
  return el('div', { class: 'empty' }, el('b', {}, title), hint ? el('span', {}, hint) : null);
}

export function initial(name) {
  const s = (name || '').trim();
  return s ? Array.from(s)[0].toUpperCase() : '?';
}

export async function copyText(text) {
  if (!navigator.clipboard || !window.isSecureContext) return false;
  try { await navigator.clipboard.writeText(text); return true; } catch (e) { return false; }
}

// ---------- formats more than one view uses ----------

export const PLATFORM_ICONS = { windows: '🪟', darwin: '🍎', linux: '🐧', ios: '📱' };

export function ago(iso) {
  const t = Date.parse(iso);
  if (Number.isNaN(t)) return '';
  const minutes = Math.floor((Date.now() - t) / 60000);
  if (minutes < 2) return 'just now';
  if (minutes < 60) return minutes + 'm ago';
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return hours + 'h ago';
  return Math.floor(hours / 24) + 'd ago';
}

export function showResult(node, ok, text) {
  node.textContent = text;
  node.style.color = ok === null ? 'var(--muted)' : ok ? 'var(--green)' : 'var(--red)';
}

// Asks first; then sends the request, reports a failure as failText and the reason, and reloads.
export async function confirmedRequest({ title, message, okLabel, method, path, failText, reload }) {
  if (!(await confirmBox(title, message, okLabel, true))) return;
  try {
    await api(method, path);
  } catch (e) {
    await messageBox(title, failText + e.message);
  }
  reload();
}
