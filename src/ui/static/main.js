// The page's entry: gives the frame each view's loader, wires the navigation and opens either the
// sign-in screen or the application. Each view wires its own controls when it is imported.
import { api } from './api.js';
import { checkServer, followHints, loaders, showView, signOut, state } from './frame.js';
import { loadDevices } from './computers.js';
import { loadContacts } from './contacts.js';
import { loadFiles } from './files.js';
import { loadFolderStates, loadFolders } from './folders.js';
import { loadConflicts } from './history.js';
import { loadNAS } from './nas.js';
import { loadFirstSteps, refreshStatus } from './overview.js';
import { loadSettings } from './settings.js';
import { showSignIn, wireSignIn } from './signin.js';
import { $ } from './widgets.js';

const STATUS_PERIOD_MS = 15000;
// The agent's hint counters are local and cheap to read; this keeps an invitation a second away.
const HINTS_PERIOD_MS = 1000;

Object.assign(loaders, {
  overview: () => { refreshStatus(); checkServer(); loadFirstSteps(); loadFolderStates(); loadConflicts(); },
  computers: loadDevices,
  files: () => loadFiles(''),
  folders: () => { loadFolders(); loadFolderStates(); },
  nas: loadNAS,
  contacts: loadContacts,
  settings: loadSettings,
});

function showApp() {
  $('auth').hidden = true;
  $('app').hidden = false;
  if (state.statusTimer) clearInterval(state.statusTimer);
  state.statusTimer = setInterval(() => { refreshStatus(); checkServer(); loadFolderStates(); loadConflicts(); },
    STATUS_PERIOD_MS);
  if (state.hintsTimer) clearInterval(state.hintsTimer);
  state.hintsTimer = setInterval(followHints, HINTS_PERIOD_MS);
  showView('overview');  // its loader is the first status refresh
}

wireSignIn(showApp);
$('header-signout').addEventListener('click', signOut);
for (const b of document.querySelectorAll('nav button[data-view]')) b.addEventListener('click', () => showView(b.dataset.view));

(async function start() {
  let loggedIn = false;
  try { loggedIn = Boolean(((await api('GET', '/ui/auth')) || {}).logged_in); } catch (e) { loggedIn = false; }
  if (loggedIn) showApp(); else showSignIn();
})();
