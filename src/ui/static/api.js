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

// The page's one way to the agent: non-2xx is a failure carrying the answer's text.
export async function api(method, path, body) {
  const opts = { method, headers: { 'Content-Type': 'application/json' } };
  if (body !== undefined) opts.body = JSON.stringify(body);
  const res = await fetch(path, opts);
  const text = await res.text();
  if (res.status < 200 || res.status > 299) throw new HttpError(res.status, text);
  if (res.status === 204 || text.trim() === '') return null;
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error('unexpected answer from the agent (HTTP ' + res.status + ', not JSON)');
  }
}
