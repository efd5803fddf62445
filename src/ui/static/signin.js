// Sign-in and registration, and the account server's address they go to.
import { AGENT_UNREACHABLE, HttpError, api, capital } from './api.js';
import { $ } from './widgets.js';

const DEFAULT_SERVER_URL = 'https://accounts.tavrin.app';
export const SERVER_URL_KEY = 'tavrin.serverUrl';

// What a successful sign-in opens; given by wireSignIn.
let enterApp = () => {};

function setAuthTab(tab) {
  const signin = tab === 'signin';
  $('tab-signin').setAttribute('aria-selected', String(signin));
  $('tab-register').setAttribute('aria-selected', String(!signin));
  $('signin-form').hidden = !signin;
  $('register-form').hidden = signin;
  (signin ? $('login-email') : $('reg-name')).focus();
}

export async function showSignIn() {
  $('app').hidden = true;
  $('auth').hidden = false;
  const remembered = localStorage.getItem(SERVER_URL_KEY);
  let url = remembered || '';
  if (!url) {
    try {
      const s = await api('GET', '/ui/status');
      url = (s && s.server_url) || '';
    } catch (e) { /* the built-in address below */ }
  }
  $('server-url').value = url || DEFAULT_SERVER_URL;
  $('login-email').focus();
}

// The text of the first [condition, text] pair whose condition fails; '' when none does.
function firstRefusal(checks) {
  const failed = checks.find(([ok]) => !ok);
  return failed ? failed[1] : '';
}

export async function saveServerURL(url) {
  await api('POST', '/ui/settings', { server_url: url });
  localStorage.setItem(SERVER_URL_KEY, url);
}

async function signIn() {
  const err = $('signin-error');
  const url = $('server-url').value.trim();
  const email = $('login-email').value.trim();
  const password = $('login-password').value;
  err.textContent = firstRefusal([[url, 'Enter the server URL'], [email, 'Enter your e-mail'],
    [password, 'Enter your password']]);
  if (err.textContent) return;
  const btn = $('signin-btn');
  btn.disabled = true;
  btn.textContent = 'Signing in...';
  try {
    // The address goes with the credentials: the agent keeps it only if the sign-in succeeds there.
    await api('POST', '/ui/login', { email, password, server_url: url });
    localStorage.setItem(SERVER_URL_KEY, url);
    enterApp();
  } catch (e) {
    if (!(e instanceof HttpError)) {
      err.textContent = AGENT_UNREACHABLE;
    } else {
      let answer;
      try { answer = JSON.parse(e.body); } catch (_) { answer = undefined; }
      if (answer === undefined) err.textContent = 'Login failed';
      else err.textContent = capital(answer && typeof answer.error === 'string' && answer.error) || 'Incorrect e-mail or password';
    }
  } finally {
    btn.disabled = false;
    btn.textContent = 'Sign in';
  }
}

async function register() {
  const err = $('register-error');
  const url = $('server-url').value.trim();
  const name = $('reg-name').value.trim();
  const email = $('reg-email').value.trim();
  const password = $('reg-password').value;
  err.textContent = firstRefusal([[url, 'Enter server URL'], [name, 'Enter your name'], [email, 'Enter your e-mail'],
    [password.length >= 8, 'Password must be at least 8 characters'],
    [password === $('reg-confirm').value, 'Passwords do not match']]);
  if (err.textContent) return;
  const btn = $('register-btn');
  btn.disabled = true;
  btn.textContent = 'Creating account...';
  try {
    try {
      await saveServerURL(url);
    } catch (e) {
      err.textContent = e instanceof HttpError ? e.message : AGENT_UNREACHABLE;
      return;
    }
    let res;
    try {
      res = await fetch(url.replace(/\/+$/, '') + '/auth/register', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email, password, display_name: name }),
      });
    } catch (e) {
      err.textContent = 'Could not reach server: ' + e.message;
      return;
    }
    if (!res.ok) {
      let answer = null;
      try { answer = await res.json(); } catch (_) { /* not JSON */ }
      err.textContent = capital(answer && typeof answer.error === 'string' && answer.error) || 'Registration failed';
      return;
    }
    $('login-email').value = email;
    $('login-password').value = password;
    setAuthTab('signin');
    await signIn();
  } finally {
    btn.disabled = false;
    btn.textContent = 'Create account';
  }
}

// onSignedIn opens the application once the agent has taken the sign-in.
export function wireSignIn(onSignedIn) {
  enterApp = onSignedIn;
  $('tab-signin').addEventListener('click', () => setAuthTab('signin'));
  $('tab-register').addEventListener('click', () => setAuthTab('register'));
  $('signin-form').addEventListener('submit', (e) => { e.preventDefault(); signIn(); });
  $('register-form').addEventListener('submit', (e) => { e.preventDefault(); register(); });
}
