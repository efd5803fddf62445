// Requests to the agent and the wording of their failures, shared by every view.

export const ENTER_EMAIL = 'Enter an e-mail address';
export const AGENT_UNREACHABLE = 'Could not reach the agent. Is Tavrin running?';

// Servers answer in lower case ("user not found"); shown to people, a text starts with a capital.
export function capital(text) {
  const s = String(text || '');
  return s.charAt(0).toUpperCase() + s.slice(1);
}

export class HttpError extends Error {
  constructor(status, body) {
    super(capital(body.trim()) || 'HTTP ' + status);
    this.status = status;
    this.body = body;
  }
}

// The token the agent handed this page in a cookie, which every change carries in a header: a
// page elsewhere can read neither. The name holds the port, as every port of a host shares cookies.
export const TOKEN_HEADER = 'X-Tavrin-Token';
export function changeToken() {
  const name = 'tavrin-token-' + (location.port || '80') + '=';
  const found = document.cookie.split('; ').find((c) => c.startsWith(name));
  return found ? found.slice(name.length) : '';
}

function send(method, path, body) {
  const headers = { 'Content-Type': 'application/json' };
  if (method !== 'GET' && method !== 'HEAD') headers[TOKEN_HEADER] = changeToken();
  const opts = { method, headers };
  if (body !== undefined) opts.body = JSON.stringify(body);
  return fetch(path, opts);
}

// The page's one way to the agent: non-2xx is a failure carrying the answer's text.
export async function api(method, path, body) {
  let res = await send(method, path, body);
  let text = await res.text();
  // An agent started again since the page was loaded has a new token. Loading the page again
  // sets it; the refused request changed nothing, so it goes once more.
  if (res.status === 403 && text.startsWith('Token check error')) {
    await fetch('/', { cache: 'no-store' });
    res = await send(method, path, body);
    text = await res.text();
  }
  if (res.status < 200 || res.status > 299) throw new HttpError(res.status, text);
  if (res.status === 204 || text.trim() === '') return null;
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error('unexpected answer from the agent (HTTP ' + res.status + ', not JSON)');
  }
}
