// The system under test, for real: tavrin-server on a port of its own, the agent (which starts the
// engine) with its own HOME, and headless Chromium with a fresh profile. Meant to run inside a
// network namespace of its own (tests/integration/netns-run), which gives the agent its
// 127.0.0.1:18080 and the engine its 127.0.0.1:8384.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const DASHBOARD = 'http://127.0.0.1:18080';
export const ENGINE = 'http://127.0.0.1:8384';

const CHROMIUM = process.env.TAVRIN_CHROMIUM || '/usr/bin/chromium';
// Playwright adds --headless and --user-data-dir itself (launchPersistentContext).
const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// The change token the dashboard hands its page, from the cookie the page comes with.
export async function dashboardToken() {
  const res = await fetch(DASHBOARD + '/');
  const name = `tavrin-token-${new URL(DASHBOARD).port}=`;
  const cookie = res.headers.getSetCookie().find((c) => c.startsWith(name));
  if (!cookie) throw new Error('the dashboard page came without its token');
  return cookie.slice(name.length).split(';')[0];
}

// A request to the dashboard from outside the page; a change carries the page's token, as the
// page's own changes do.
export async function dashboardFetch(p, options = {}) {
  const method = options.method || 'GET';
  const headers = { ...options.headers };
  if (method !== 'GET' && method !== 'HEAD') headers['X-Tavrin-Token'] = await dashboardToken();
  return fetch(DASHBOARD + p, { ...options, headers });
}

export function requiredPath(name) {
  const value = process.env[name];
  if (!value || !fs.existsSync(value)) throw new Error(`${name} must name an existing file (got ${value})`);
  return value;
}

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `tavrin-${prefix}-`));
}

// Polls fn until it returns a truthy value; the value is returned. Throws with the last failure or
// the message after the deadline.
export async function waitFor(fn, { timeout = 20000, interval = 100, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = undefined;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${message}` + (last ? `: ${last.message}` : ''));
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

// Waits until the locator's text (trimmed) equals, or matches, the expectation; returns the text.
export async function waitForText(locator, expected, timeout = 20000) {
  let seen;
  try {
    return await waitFor(async () => {
      seen = ((await locator.textContent({ timeout: 1000 })) || '').trim();
      return (expected instanceof RegExp ? expected.test(seen) : seen === expected) ? seen : null;
    }, { timeout, message: `text ${expected}` });
  } catch (e) {
    throw new Error(`${e.message}; last text: ${JSON.stringify(seen)}`);
  }
}

function startProcess(name, file, args, options, logFile) {
  const out = fs.openSync(logFile, 'a');
  const child = spawn(file, args, { ...options, stdio: ['ignore', out, out] });
  fs.closeSync(out);
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  child.label = name;
  return child;
}

async function stopProcess(child, timeout = 20000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
  await child.exited;
  clearTimeout(timer);
}

// Should the test process end without stop(), nothing it started may outlive it: the engine runs
// in a process group of its own, so its PID comes from the agent's log.
const started = new Set();
function killLeftovers() {
  for (const env of started) {
    for (const c of env.children) if (c.exitCode === null && c.signalCode === null) c.kill('SIGKILL');
    for (const log of [env.agentLog, path.join(env.home, 'Library', 'Logs', 'Tavrin', 'agent.log')]) {
      const m = log && fs.existsSync(log) && /\[syncthing\] started PID (\d+)/.exec(fs.readFileSync(log, 'utf8'));
      if (m) { try { process.kill(Number(m[1]), 'SIGKILL'); } catch (e) { /* already gone */ } }
    }
  }
}
process.on('exit', killLeftovers);
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { killLeftovers(); process.exit(1); });

export class Env {
  constructor() {
    this.agentPath = requiredPath('TAVRIN_AGENT');
    this.serverPath = requiredPath('TAVRIN_SERVER');
    this.root = tempDir('browser');
    this.home = path.join(this.root, 'home');
    this.artifacts = process.env.TAVRIN_ARTIFACTS || path.join(this.root, 'artifacts');
    fs.mkdirSync(this.home, { recursive: true });
    fs.mkdirSync(this.artifacts, { recursive: true });
    this.children = [];
    started.add(this);
  }

  get dataDir() { return path.join(this.home, 'Library', 'Application Support', 'Tavrin'); }

  async start() {
    await this.startServer();
    await this.startAgent();
  }

  // On a port of its own the first time; again on the same port and data after stopServer.
  async startServer() {
    const log = path.join(this.root, 'server.log');
    const releases = path.join(this.root, 'releases');
    fs.mkdirSync(releases, { recursive: true });
    const listen = this.serverURL ? new URL(this.serverURL).host : '127.0.0.1:0';
    const logged = fs.existsSync(log) ? fs.readFileSync(log, 'utf8').length : 0;
    this.server = startProcess('tavrin-server', this.serverPath,
      ['--listen', listen, '--data', path.join(this.root, 'server-data'), '--releases', releases], {}, log);
    this.children.push(this.server);
    this.serverURL = await waitFor(() => {
      if (this.server.exitCode !== null) throw new Error(`tavrin-server exited: ${fs.readFileSync(log, 'utf8')}`);
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(fs.readFileSync(log, 'utf8').slice(logged));
      return m && m[1];
    }, { message: 'tavrin-server to listen' });
  }

  async stopServer() {
    await stopProcess(this.server);
  }

  // Publishes this agent as the given version, so the update check has a local manifest to read.
  publish(version) {
    const arch = { x64: 'amd64', arm64: 'arm64' }[process.arch] || process.arch;
    const r = spawnSync(this.serverPath, ['release', '--key', path.join(this.root, 'release-key'),
      '--out', path.join(this.root, 'releases'), '--version', version, '--url-base', this.serverURL + '/releases',
      `${process.platform}/${arch}=${this.agentPath}`], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`tavrin-server release: ${r.stderr}`);
  }

  async startAgent() {
    // The login item that the first sign-in writes stays in this home, with or without a user manager.
    const env = { ...process.env, HOME: this.home, WENDRAKE_SERVER_URL: this.serverURL,
      WENDRAKE_DOWNLOADS_URL: this.serverURL, XDG_CONFIG_HOME: path.join(this.home, '.config'), XDG_RUNTIME_DIR: '' };
    this.agentLog = path.join(this.root, 'agent.log');
    this.agent = startProcess('tavrin-agent', this.agentPath, [], { env, cwd: this.home }, this.agentLog);
    this.children.push(this.agent);
    await waitFor(async () => {
      if (this.agent.exitCode !== null) throw new Error(`agent exited: ${fs.readFileSync(this.agentLog, 'utf8')}`);
      const s = await (await fetch(DASHBOARD + '/ui/status')).json();
      return s.syncthing_running && s.device_id;
    }, { timeout: 90000, message: 'the agent and its engine' });
    this.apiKey = JSON.parse(fs.readFileSync(path.join(this.dataDir, 'st_state.json'), 'utf8')).api_key;
  }

  async browser() {
    this.context = await chromium.launchPersistentContext(path.join(this.root, 'chromium-profile'), {
      executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS, viewport: { width: 1280, height: 800 },
    });
    await this.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: DASHBOARD });
    this.requests = [];
    this.context.on('request', (r) => this.requests.push({ method: r.method(), url: r.url(), body: r.postData() }));
    this.page = this.context.pages()[0] || await this.context.newPage();
    return this.page;
  }

  async screenshot(page, name) {
    await page.screenshot({ path: path.join(this.artifacts, `${name}.png`), animations: 'disabled' });
  }

  // The engine's own REST API, with its key from the agent's state file.
  async engine(method, p, body) {
    const res = await fetch(ENGINE + p, {
      method, headers: { 'X-API-Key': this.apiKey, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!res.ok) throw new Error(`engine ${method} ${p}: ${res.status} ${await res.text()}`);
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  }

  // The account server's API, optionally as a signed-in user.
  async account(method, p, body, token) {
    const headers = { 'Content-Type': 'application/json' };
    if (token) headers.Authorization = 'Bearer ' + token;
    const res = await fetch(this.serverURL + p, {
      method, headers, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`server ${method} ${p}: ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  async login(email, password) {
    return (await this.account('POST', '/auth/login', { email, password, device_name: 'browser-test' })).access_token;
  }

  // A fresh engine identity, made by the engine itself in a throwaway home: its device ID, and its
  // certificate and key (PEM).
  newEngine() {
    const dir = tempDir('devid');
    try {
      const r = spawnSync('/usr/bin/syncthing', ['generate', '--home', dir], { encoding: 'utf8' });
      const out = `${r.stdout}${r.stderr}`;
      const m = /Device ID: ([A-Z0-9-]{63})/.exec(out);
      if (!m) throw new Error('no device ID in: ' + out);
      return {
        id: m[1],
        cert: fs.readFileSync(path.join(dir, 'cert.pem'), 'utf8'),
        key: fs.readFileSync(path.join(dir, 'key.pem'), 'utf8'),
      };
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }

  // A fresh, valid engine device ID.
  newDeviceID() {
    return this.newEngine().id;
  }

  // Registers another computer of the signed-in user as its agent would: with the engine's
  // certificate and a signature over the server's nonce and the engine's ID made with its key.
  async registerComputer(fields, token) {
    const engine = this.newEngine();
    const { nonce } = await this.account('POST', '/devices/challenge', undefined, token);
    const proof = `tavrin device proof\n${nonce}\n${engine.id}`;
    const signature = crypto.sign('sha256', Buffer.from(proof), engine.key).toString('hex');
    return this.account('POST', '/devices', {
      ...fields, syncthing_device_id: engine.id, certificate: engine.cert, nonce, signature,
    }, token);
  }

  async stop() {
    if (this.context) await this.context.close().catch(() => {});
    // Stopping the agent stops its engine; the engine is asked directly should the agent not manage.
    await stopProcess(this.agent);
    if (this.apiKey) await this.engine('POST', '/rest/system/shutdown').catch(() => {});
    await stopProcess(this.server);
    started.delete(this);
    if (!process.env.TAVRIN_KEEP) fs.rmSync(this.root, { recursive: true, force: true });
  }
}
