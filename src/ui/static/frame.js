// The application frame: what the views share (the page's state, the header's account-server
// light, moving between views) and knows of them only their loaders.
import { api } from './api.js';
import { $, emptyState } from './widgets.js';

// The views whose loads each hint topic changes.
const HINT_VIEWS = { devices: ['computers', 'folders'], folders: ['folders'], invites: ['folders'] };

export const state = {
  deviceId: '',
  version: '',
  contacts: [],
  filesDir: '',
  filePaths: [],
  suggested: {},
  folderLabels: [],
  home: '',
  filesRoot: null,
  latestVersion: '',
  expanded: new Set(),
  statusTimer: null,
  updateTimer: null,
};

export async function signOut() {
  try { await api('POST', '/ui/logout'); } catch (e) { /* reloading shows the truth either way */ }
  location.reload();
}

// Reloads the view on screen when a hint names a topic it shows.
export async function followHints() {
  let h;
  try { h = await api('GET', '/ui/hints'); } catch (e) { return; }
  const topics = (h && h.topics) || {};
  const seen = state.hintTopics;
  state.hintTopics = topics;
  if (!seen) return;  // the first answer only sets the mark
  const current = document.querySelector('nav button[aria-current="page"]');
  const view = current && current.dataset.view;
  for (const [topic, views] of Object.entries(HINT_VIEWS)) {
    if (topics[topic] !== seen[topic] && views.includes(view)) {
      loaders[view]();
      return;
    }
  }
}

// Says whether the account server answers: in the header, and in a banner while it does not. True
// when it answers (or when the agent cannot say).
export async function checkServer() {
  let c = null;
  try { c = await api('GET', '/ui/server-check'); } catch (e) { c = null; }
  const wasDown = state.serverDown;
  state.serverDown = Boolean(c && !c.reachable);
  $('server-dot').className = !c ? 'dot' : c.reachable ? 'dot green' : 'dot red';
  $('server-text').textContent = !c ? 'Account server' : c.reachable ? 'Account server connected' : 'Account server unreachable';
  const banner = $('server-banner');
  banner.textContent = state.serverDown ? 'Can\'t reach the account server at ' + c.server_url + ' — retrying' : '';
  banner.hidden = !state.serverDown;
  // Back again: the view on screen may be showing the failure.
  if (wasDown && !state.serverDown) {
    const current = document.querySelector('nav button[aria-current="page"]');
    if (current) loaders[current.dataset.view]();
  }
  return !state.serverDown;
}

// Each view's loader, by the name on its nav button. main.js fills it in, so the frame needs no view.
export const loaders = {};

export function showView(name) {
  for (const section of document.querySelectorAll('main > section')) section.hidden = section.id !== 'view-' + name;
  for (const b of document.querySelectorAll('nav button[data-view]')) {
    if (b.dataset.view === name) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  document.title = 'Tavrin — ' + $('view-' + name).dataset.title;
  $('main').scrollTop = 0;
  loaders[name]();
}

// The array under key of a GET answer, or null after putting the failure in the list's place. The
// agent answers an empty list when the account server is away, so an empty one is checked.
export async function loadList(list, path, key, failure) {
  try {
    const items = ((await api('GET', path)) || {})[key] || [];
    if (!items.length && !(await checkServer())) {
      list.replaceChildren(emptyState(failure, 'Can\'t reach the account server'));
      return null;
    }
    return items;
  } catch (e) {
    list.replaceChildren(emptyState(failure, e.message));
    return null;
  }
}
