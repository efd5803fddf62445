// The dashboard page in headless Chromium against the real agent, engine and account server. The
// steps build on each other (one account, then a second user), so they run in order.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Env, DASHBOARD, dashboardFetch, waitFor, waitForText } from './env.mjs';

const VERSION = process.env.TAVRIN_VERSION || '';
const ANA = { name: 'Ana <i>Admin</i>', email: 'ana@example.org', password: 'correct horse 1' };
const BO = { name: 'Bo', email: 'bo@example.org', password: 'battery staple 2' };
const STEP = { timeout: 120000 };

const env = new Env();
let page;
let folder;       // the "Docs" folder as the account server has it
let anaToken;     // Ana's own sign-in to the account server, for checks and setup
let pc;           // a second computer of Ana's, registered through the server's API

// What the page shows of a server's text: its first letter made a capital.
const capital = (text) => text.charAt(0).toUpperCase() + text.slice(1);
const view = (name) => page.locator(`nav button[data-view="${name}"]`);
const dialog = () => page.locator('#modal .dialog');
const requestsTo = (suffix, method) =>
  env.requests.filter((r) => new URL(r.url).pathname.endsWith(suffix) && (!method || r.method === method));

async function openView(name) {
  await view(name).click();
  await page.locator(`#view-${name}`).waitFor({ state: 'visible' });
}

async function folderCard(label) {
  const card = page.locator('.folder-card').filter({ has: page.locator('.folder-label', { hasText: label }) });
  await card.waitFor();
  if ((await card.locator('.folder-head').getAttribute('aria-expanded')) !== 'true') await card.locator('.folder-head').click();
  return card;
}

// The words on a folder card's state badge, once they are as expected. The agent asks the engine at
// most every 15 s per folder, so the view is opened again until they are.
async function folderState(label, expected, message) {
  let seen;
  await waitFor(async () => {
    await openView('folders');
    seen = ((await (await folderCard(label)).locator('.state-badge').textContent()) || '').trim();
    return expected instanceof RegExp ? expected.test(seen) : seen === expected;
  }, { timeout: 60000, interval: 2000, message: `${label}: ${message} (last ${JSON.stringify(seen)})` });
  return (await folderCard(label)).locator('.state-badge');
}

async function register(form) {
  await page.fill('#server-url', form.server);
  await page.fill('#reg-name', form.name);
  await page.fill('#reg-email', form.email);
  await page.fill('#reg-password', form.password);
  await page.fill('#reg-confirm', form.confirm);
  await page.click('#register-btn');
}

async function signInThroughPage(user) {
  await page.fill('#login-email', user.email);
  await page.fill('#login-password', user.password);
  await page.click('#signin-btn');
  await page.locator('#app').waitFor({ state: 'visible' });
}

describe('dashboard page', { concurrency: 1 }, () => {
  before(async () => {
    await env.startServer();
    // This very agent is the latest release: the update check finds nothing to install.
    if (VERSION) env.publish(VERSION);
    await env.startAgent();
    page = await env.browser();
  });

  after(async () => {
    await env.stop();
  });

  it('shows the sign-in screen with the agent\'s server address', STEP, async () => {
    await page.goto(DASHBOARD + '/');
    await page.locator('#auth').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#app').isVisible(), false);
    await waitFor(async () => (await page.inputValue('#server-url')) === env.serverURL, { message: 'server URL' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-email');
    assert.equal(await page.title(), 'Tavrin');
    assert.doesNotMatch(await page.locator('#auth').textContent(), /\bemail\b/i, 'e-mail spelled one way');
    await env.screenshot(page, '01-sign-in');
  });

  it('logs a refused pairing connection once while nobody is signed in', STEP, async () => {
    // Signed out, the broker refuses the agent at each retry (every 10 s): one line says so.
    const buffer = async () => (await (await fetch(DASHBOARD + '/ui/logs')).json()).lines;
    const refused = (lines) => lines.filter((l) => /\[ws\] connect failed: .*401 Unauthorized/.test(l));
    const stamp = (line) => Date.parse(line.slice(0, 19).replace(/\//g, '-').replace(' ', 'T'));
    const first = await waitFor(async () => refused(await buffer())[0], { timeout: 60000, message: 'the refusal logged' });
    // Until the log runs 25 s past it (two retries at least); a request that logs marks the time.
    await waitFor(async () => {
      await fetch(`${DASHBOARD}/ui/folders/tick`).then((r) => r.text());
      const lines = await buffer();
      return stamp(lines[lines.length - 1]) - stamp(first) >= 25000;
    }, { timeout: 90000, interval: 1000, message: '25 s of log after the refusal' });
    assert.deepEqual(refused(await buffer()), [first]);
  });

  it('refuses incomplete registrations in the browser, in order', STEP, async () => {
    await page.click('#tab-register');
    const cases = [
      { server: '', name: 'Ana', email: ANA.email, password: 'long enough', confirm: 'long enough', error: 'Enter server URL' },
      { server: env.serverURL, name: ' ', email: ANA.email, password: 'long enough', confirm: 'long enough', error: 'Enter your name' },
      { server: env.serverURL, name: 'Ana', email: '', password: 'short', confirm: 'other', error: 'Enter your e-mail' },
      { server: env.serverURL, name: 'Ana', email: ANA.email, password: 'seven77', confirm: 'seven77',
        error: 'Password must be at least 8 characters' },
      { server: env.serverURL, name: 'Ana', email: ANA.email, password: 'long enough', confirm: 'long enouhg',
        error: 'Passwords do not match' },
    ];
    for (const c of cases) {
      await register(c);
      await waitForText(page.locator('#register-error'), c.error);
    }
    await env.screenshot(page, '02-register-refused');
    assert.deepEqual(requestsTo('/auth/register'), [], 'a refused registration never leaves the browser');
    assert.deepEqual(requestsTo('/ui/settings'), []);
  });

  it('creates an account on the account server and signs in with it', STEP, async () => {
    await register({ server: env.serverURL, name: ANA.name, email: ANA.email, password: ANA.password,
      confirm: ANA.password });
    await page.locator('#app').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#auth').isVisible(), false);
    assert.equal(await page.inputValue('#login-email'), ANA.email);
    // Straight from the browser to the account server, then the sign-in through the agent.
    const reg = requestsTo('/auth/register', 'POST');
    assert.equal(reg.length, 1);
    assert.equal(new URL(reg[0].url).origin, env.serverURL);
    assert.deepEqual(JSON.parse(reg[0].body), { email: ANA.email, password: ANA.password, display_name: ANA.name });
    assert.equal(requestsTo('/ui/login', 'POST').length, 1);
    assert.equal(await page.evaluate(() => localStorage.getItem('tavrin.serverUrl')), env.serverURL);
    anaToken = await env.login(ANA.email, ANA.password);
    const me = await env.account('GET', '/me', undefined, anaToken);
    assert.equal(me.display_name, ANA.name);
  });

  it('shows the device ID, the figures and the header', STEP, async () => {
    // Signed in, a fresh load goes straight to the application.
    await page.reload();
    await page.locator('#app').waitFor({ state: 'visible' });
    assert.equal(await page.locator('#auth').isVisible(), false);
    const engine = await env.engine('GET', '/rest/system/status');
    await waitForText(page.locator('#device-id'), engine.myID);
    await waitForText(page.locator('#status-text'), 'Sync engine running');
    assert.match(await page.locator('#status-dot').getAttribute('class'), /green/);
    if (VERSION) assert.equal(await page.locator('#version-badge').textContent(), 'v' + VERSION);
    assert.equal(await page.locator('#header-signout').isVisible(), true);
    // The agent registers this computer and reports it seen after the sign-in, in the background;
    // opening Overview refreshes the figures.
    await waitFor(async () => {
      await view('overview').click();
      return (await page.locator('#stat-online').textContent()) === '1';
    }, { timeout: 40000, interval: 1000, message: 'one device online' });
    await waitForText(page.locator('#stat-files'), '0');
    assert.equal(await page.locator('#stat-contacts').textContent(), '0');
    assert.equal(await page.locator('#sync-text').textContent(), 'Up to date');
    assert.equal(await page.locator('#sync-badge').textContent(), 'Synced');
    await page.click('#copy-device-id');
    await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === engine.myID,
      { message: 'device ID on the clipboard' });
    await page.locator('.toast', { hasText: 'Device ID copied to clipboard.' }).waitFor();
    await env.screenshot(page, '03-overview');
  });

  it('points a new account with no folders to its first steps', STEP, async () => {
    await openView('overview');
    const steps = page.locator('#first-steps');
    await steps.waitFor({ state: 'visible' });
    assert.match(await steps.textContent(), /Create your first folder/);
    assert.match(await steps.textContent(), /Install Tavrin on your other computers/);
    await env.screenshot(page, '03b-first-steps');
    await steps.getByRole('button', { name: 'Create your first folder' }).click();
    await page.locator('#view-folders').waitFor({ state: 'visible' });
    await page.locator('#new-folder-label').waitFor({ state: 'visible' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'new-folder-label');
  });

  it('formats sizes, ages and suggested paths as the views show them', STEP, async () => {
    const got = await page.evaluate(async () => {
      const { formatSize } = await import('/files.js');
      const { ago } = await import('/widgets.js');
      const { freeSuggestion, suggestedPath } = await import('/folders.js');
      const minutesAgo = (m) => new Date(Date.now() - m * 60000).toISOString();
      return {
        sizes: [0, 1023, 1024, 1536, 1048576, 5.5 * 1048576, 1073741824, 2.345 * 1073741824].map(formatSize),
        ages: [0, 1.5, 2, 59, 60, 23 * 60 + 59, 24 * 60, 72 * 60].map((m) => ago(minutesAgo(m))),
        paths: [
          suggestedPath({ platform: 'windows', username: 'ana' }, 'Docs'),
          suggestedPath({ platform: 'windows', username: '' }, 'Docs'),
          suggestedPath({ platform: 'darwin', username: 'bo' }, 'My Files'),
          suggestedPath({ platform: 'linux', username: 'ana' }, 'Docs'),
          suggestedPath({ platform: 'linux', username: 'ana' }, 'Docs', '/home/ana'),
          suggestedPath({ platform: 'darwin', username: 'ana' }, 'Docs', '/Users/ana'),
        ],
        // Another person names a shared folder: a suggestion never overlaps a folder of that computer.
        free: [
          freeSuggestion('/h/Tavrin/Photos', [], false),
          freeSuggestion('/h/Tavrin/Photos', ['/h/Tavrin/Photos/'], false),
          freeSuggestion('/h/Tavrin/Photos', ['/h/Tavrin/Photos', '/h/Tavrin/Photos (2)/sub'], false),
          freeSuggestion('/h/Tavrin/Photos', ['/h/Tavrin/photos', '/h/Tavrin/Photography'], false),
          freeSuggestion('/h/Tavrin/Photos', ['/h/Tavrin/photos'], true),
          freeSuggestion('/h/Tavrin/Photos', ['/h/Tavrin'], false),
          suggestedPath({ platform: 'linux' }, '../evil', '/h'),
          suggestedPath({ platform: 'linux' }, '..', '/h'),
        ],
      };
    });
    assert.deepEqual(got.sizes, ['0 B', '1023 B', '1.0 KB', '1.5 KB', '1.0 MB', '5.5 MB', '1.00 GB', '2.35 GB']);
    const linux = { platform: 'linux', name: 'Ana-Laptop' };
    const refusals = await page.evaluate(async (d) => {
      const { pathRefusal } = await import('/folders.js');
      return ['/srv/Docs', '~/Docs', 'Docs', '~Docs', 'C:\\Docs', '  '].map((p) => pathRefusal(d, p));
    }, linux);
    const relative = 'Use a full path starting with / or one starting with ~/ for the home folder';
    assert.deepEqual(refusals, ['', '', relative, relative, relative, 'Enter the folder\'s full path on Ana-Laptop']);
    assert.deepEqual(got.ages, ['just now', 'just now', '2m ago', '59m ago', '1h ago', '23h ago', '1d ago', '3d ago']);
    const words = await page.evaluate(async () => {
      const { syncStateText } = await import('/folders.js');
      return [
        { state: 'up_to_date' }, { state: 'syncing', percent: 45.7 }, { state: 'waiting', waiting_for: 'Ana-PC' },
        { state: 'out_of_sync', need_items: 3 }, { state: 'out_of_sync', need_items: 1 },
        { state: 'error', error: 'folder path missing' }, { state: 'paused' }, { state: 'unknown' },
      ].map(syncStateText);
    });
    assert.deepEqual(words, ['Up to date', 'Syncing 45 %', 'Waiting for Ana-PC', 'Out of sync (3 items)',
      'Out of sync (1 item)', 'Error: folder path missing', 'Paused', 'State unknown']);
    assert.deepEqual(got.paths, ['C:\\Users\\ana\\Tavrin\\Docs', '~/Tavrin/Docs', '/Users/bo/Tavrin/My Files',
      '~/Tavrin/Docs', '/home/ana/Tavrin/Docs', '/Users/ana/Tavrin/Docs']);
    assert.deepEqual(got.free, ['/h/Tavrin/Photos', '/h/Tavrin/Photos (2)', '/h/Tavrin/Photos (3)', '/h/Tavrin/Photos',
      '/h/Tavrin/Photos (2)', '', '', '']);
  });

  it('creates a folder that the engine then syncs', STEP, async () => {
    await openView('folders');
    await page.click('#new-folder-btn');
    const refuse = async (label, error) => {
      await page.fill('#new-folder-label', label);
      await page.click('#new-folder-form button[type=submit]');
      await waitForText(page.locator('#new-folder-error'), error);
    };
    const refused = [
      ['', 'Enter a name for the folder'],
      ['   ', 'Enter a name for the folder'],
      ['a/b', 'A folder name cannot contain “/” or “\\”'],
      ['a\\b', 'A folder name cannot contain “/” or “\\”'],
      ['.', '“.” cannot be a folder name'],
      ['..', '“..” cannot be a folder name'],
    ];
    for (const [label, error] of refused) await refuse(label, error);
    await page.fill('#new-folder-label', 'Docs');
    await page.press('#new-folder-label', 'Enter');
    const card = await folderCard('Docs');
    folder = (await env.account('GET', '/folders', undefined, anaToken)).folders.find((f) => f.label === 'Docs');
    assert.ok(folder, 'the folder is on the account server');
    assert.equal(await card.getAttribute('data-engine-id'), folder.syncthing_id);
    assert.doesNotMatch(await card.textContent(), new RegExp(folder.syncthing_id), 'no folder ID shown');
    assert.equal(await page.locator('#new-folder-error').isVisible(), false);
    await page.click('#new-folder-btn');
    for (const label of ['docs', ' DOCS ']) await refuse(label, 'There is already a folder named “Docs”');
    await env.screenshot(page, '04a-folder-name-refused');
    await page.click('#new-folder-cancel');
    assert.equal(requestsTo('/ui/folders', 'POST').length, 1, 'only the accepted name was sent');
    const inEngine = await waitFor(async () =>
      (await env.engine('GET', '/rest/config/folders')).find((f) => f.id === folder.syncthing_id),
    { message: 'the folder in the engine' });
    assert.equal(inEngine.label, 'Docs');
    assert.equal(inEngine.path, path.join(env.home, 'Tavrin', 'Docs'));
    const badge = await folderState('Docs', 'Up to date', 'a new, empty folder');
    assert.match(await badge.getAttribute('class'), /green/);
    // The state, when it changed, and nothing else.
    assert.match(await (await folderCard('Docs')).locator('.folder-state').textContent(), /^Up to dateChanged (just now|\d+m ago)$/);
  });

  it('suggests a path for another computer and syncs the folder there', STEP, async () => {
    pc = await env.registerComputer({ name: 'Ana-PC', username: 'ana', platform: 'windows', agent_version: '0.3.0' },
      anaToken);
    assert.notEqual(pc.proven_at, null, 'registered with proof');
    await openView('folders');
    const card = await folderCard('Docs');
    // This computer's path is recorded in the background after the folder was made.
    await waitFor(async () => {
      await openView('folders');
      const own = (await folderCard('Docs')).locator('.device-path').first();
      return (await own.locator('.badge').count()) === 1 &&
        (await own.locator('.path').textContent()) === path.join(env.home, 'Tavrin', 'Docs');
    }, { timeout: 30000, interval: 500, message: 'this computer\'s path' });
    // This computer's home is learnt from where the engine keeps the common folder.
    assert.equal(await page.evaluate(async () => (await import('/frame.js')).state.home), env.home);
    const row = card.locator(`.device-path[data-device="${pc.id}"]`);
    assert.equal(await row.locator('.path').textContent(), 'C:\\Users\\ana\\Tavrin\\Docs');
    assert.match(await row.textContent(), /ana@Ana-PC/);
    await row.getByRole('button', { name: '+ Sync here' }).click();
    const input = dialog().locator('input');
    assert.equal(await input.inputValue(), 'C:\\Users\\ana\\Tavrin\\Docs');
    for (const typed of ['', 'Shared\\Docs', 'Docs', './Docs', '~Docs']) {
      await input.fill(typed);
      await dialog().getByRole('button', { name: 'Sync here' }).click();
      await waitForText(dialog().locator('.error-text'), typed ? /^Use a full path, such as C:\\Users\\name\\Tavrin, or one starting with ~\/ for the home folder$/
        : 'Enter the folder\'s full path on Ana-PC');
    }
    await env.screenshot(page, '04b-sync-here-refused');
    assert.equal(requestsTo(`/paths/${pc.id}`, 'PUT').length, 0, 'a refused path is not sent');
    await input.fill('D:\\Shared\\Docs');
    await dialog().getByRole('button', { name: 'Sync here' }).click();
    await waitForText(row.locator('.badge'), 'Added');
    assert.equal(await row.locator('.path').textContent(), 'D:\\Shared\\Docs');
    const stored = (await env.account('GET', `/folders/${folder.id}`, undefined, anaToken)).device_paths;
    assert.ok(stored.some((p) => p.device_id === pc.id && p.local_path === 'D:\\Shared\\Docs'), JSON.stringify(stored));
    await env.screenshot(page, '04-sync-folders');
  });

  it('shows each folder\'s sync state as the engine has it', STEP, async () => {
    const dir = path.join(env.home, 'Tavrin', 'Docs');
    const id = folder.syncthing_id;
    await waitFor(async () => (await env.engine('GET', `/rest/config/folders/${id}`)).devices
      .some((d) => d.deviceID === pc.syncthing_device_id), { timeout: 60000, message: 'the folder shared with Ana-PC' });
    // Ana-PC never connects: what is written here waits for it.
    fs.writeFileSync(path.join(dir, 'for-the-pc.txt'), 'hello');
    const waiting = await folderState('Docs', 'Waiting for Ana-PC', 'a file the other computer lacks');
    assert.match(await waiting.getAttribute('class'), /amber/);
    await env.screenshot(page, '04c-folder-waiting');

    await env.engine('PATCH', `/rest/config/folders/${id}`, { paused: true });
    await folderState('Docs', 'Paused', 'paused in the engine');
    await env.engine('PATCH', `/rest/config/folders/${id}`, { paused: false });
    await folderState('Docs', 'Waiting for Ana-PC', 'resumed');

    // The engine stops a folder whose marker is gone, and says why.
    const marker = path.join(dir, '.stfolder');
    fs.renameSync(marker, marker + '.away');
    try {
      await env.engine('POST', `/rest/db/scan?folder=${id}`).catch(() => {});
      const error = await folderState('Docs', /^Error: .+/, 'the marker missing');
      const reason = (await env.engine('GET', `/rest/db/status?folder=${id}`)).error;
      assert.equal(await error.textContent(), 'Error: ' + reason);
      assert.match(await error.getAttribute('class'), /red/);
      await env.screenshot(page, '04d-folder-error');
    } finally {
      fs.renameSync(marker + '.away', marker);
    }
    await env.engine('POST', `/rest/db/scan?folder=${id}`).catch(() => {});
    await folderState('Docs', 'Waiting for Ana-PC', 'the marker back');

    // A folder being fetched shows its share with a bar; drawn from a state the page is handed.
    const shown = await page.evaluate(async (engineID) => {
      const { state } = await import('/frame.js');
      const { showFolderStates } = await import('/folders.js');
      state.folderStates = { folders: [{ id: engineID, state: 'syncing', percent: 45 }], local_files: 0 };
      showFolderStates();
      const card = document.querySelector(`.folder-card[data-engine-id="${engineID}"]`);
      return [card.querySelector('.state-badge').textContent, card.querySelector('.folder-state .progress').getAttribute('aria-valuenow')];
    }, id);
    assert.deepEqual(shown, ['Syncing 45 %', '45']);
    await env.screenshot(page, '04e-folder-syncing');
    fs.rmSync(path.join(dir, 'for-the-pc.txt'));
    await openView('folders');
  });

  it('shares the folder with a second user', STEP, async () => {
    await env.account('POST', '/auth/register', { email: BO.email, password: BO.password, display_name: BO.name });
    const card = await folderCard('Docs');
    await card.locator('.invite-line input').fill('  ');
    await card.getByRole('button', { name: 'Invite' }).click();
    await waitForText(card.locator('.invite-error'), 'Enter an e-mail address');
    assert.equal(requestsTo(`/ui/folders/${folder.id}/shares`, 'POST').length, 0, 'an empty address sends nothing');
    await card.locator('.invite-line input').fill(BO.email);
    await card.locator('.invite-line select').selectOption('readonly');
    await card.getByRole('button', { name: 'Invite' }).click();
    await page.locator('.toast', { hasText: 'Invite sent to ' + BO.email }).waitFor();
    const share = (await folderCard('Docs')).locator('.share-row');
    await waitForText(share.locator('b'), BO.name);
    assert.match(await share.textContent(), /invited/);
    assert.match(await share.textContent(), /Read only/);
  });

  it('stops syncing on a computer and deletes a folder, after asking', STEP, async () => {
    const row = (await folderCard('Docs')).locator(`.device-path[data-device="${pc.id}"]`);
    await row.getByRole('button', { name: 'Remove' }).click();
    assert.match(await dialog().textContent(), /Stop syncing this folder on Ana-PC/);
    await dialog().getByRole('button', { name: 'Stop syncing' }).click();
    await row.getByRole('button', { name: '+ Sync here' }).waitFor();
    const stored = (await env.account('GET', `/folders/${folder.id}`, undefined, anaToken)).device_paths;
    assert.ok(!stored.some((p) => p.device_id === pc.id), JSON.stringify(stored));

    await page.click('#new-folder-btn');
    await page.fill('#new-folder-label', 'Scratch');
    await page.click('#new-folder-form button[type=submit]');
    const scratch = await folderCard('Scratch');
    const id = await scratch.getAttribute('data-engine-id');
    await waitFor(async () => (await env.engine('GET', '/rest/config/folders')).some((f) => f.id === id),
      { message: 'Scratch in the engine' });
    await scratch.getByRole('button', { name: 'Delete folder' }).click();
    assert.match(await dialog().textContent(), /Delete folder: Scratch/);
    await dialog().getByRole('button', { name: 'Cancel' }).click();
    const serverID = await scratch.getAttribute('data-folder');
    assert.equal(requestsTo(`/ui/folders/${serverID}`, 'DELETE').length, 0);
    await scratch.getByRole('button', { name: 'Delete folder' }).click();
    await dialog().getByRole('button', { name: 'Delete' }).click();
    await scratch.waitFor({ state: 'detached' });
    assert.equal(requestsTo(`/ui/folders/${serverID}`, 'DELETE').length, 1);
    const left = (await env.account('GET', '/folders', undefined, anaToken)).folders.map((f) => f.label);
    assert.deepEqual(left, ['Docs']);
    // A folder pass that was under way may add it back; the pass the delete asks for takes it away.
    await waitFor(async () => !(await env.engine('GET', '/rest/config/folders')).some((f) => f.id === id),
      { message: 'gone from the engine' });
  });

  it('adds contacts and reports refusals with the server\'s words', STEP, async () => {
    await openView('contacts');
    await page.click('#add-contact-btn');
    await dialog().getByRole('button', { name: 'Add' }).click();
    await waitForText(dialog().locator('.error-text'), 'Enter an e-mail address');
    assert.equal(requestsTo('/ui/contacts', 'POST').length, 0, 'an empty address sends nothing');
    await dialog().locator('input').fill('nobody@example.org');
    await dialog().getByRole('button', { name: 'Add' }).click();
    const refused = await waitForText(dialog().locator('.error-text'), /^Could not add contact: .+/);
    assert.notEqual(refused, 'Could not add contact: ');
    await dialog().locator('input').fill(BO.email);
    await dialog().getByRole('button', { name: 'Add' }).click();
    await dialog().waitFor({ state: 'detached' });
    const bo = page.locator('#contacts-list .item', { hasText: BO.email });
    await bo.waitFor();
    assert.match(await bo.textContent(), /Waiting for them to add you back/);
    assert.equal(await bo.getByRole('button', { name: 'Pair' }).count(), 0);
    await env.screenshot(page, '05-contacts');
  });

  it('pairs a device by its ID', STEP, async () => {
    await page.click('#nav-pair');
    await waitForText(dialog().locator('h2'), 'Pair a computer');
    await waitForText(dialog().locator('.empty'), 'No mutual contacts yet. Add contacts first.');
    await dialog().getByRole('tab', { name: 'By device ID' }).click();
    const id = env.newDeviceID();
    const own = (await env.engine('GET', '/rest/system/status')).myID;
    const plainLower = (s) => s.replace(/-/g, '').toLowerCase();
    // The last group's check character changed to another base32 letter.
    const badCheck = id.slice(0, 62) + (id[62] === 'A' ? 'B' : 'A');
    const refused = [
      ['', 'Device ID is required'],
      [own, 'That is this computer\'s own ID'],
      [plainLower(own), 'That is this computer\'s own ID'],
      ['not a device id', 'That is not a valid device ID'],
      [id.slice(0, 55), 'That is not a valid device ID'],
      [badCheck, 'That is not a valid device ID'],
      [id.replace(/[A-Z]/, '1'), 'That is not a valid device ID'],
      [plainLower(id).slice(0, 52), 'That is not a valid device ID'],
    ];
    for (const [typed, error] of refused) {
      await dialog().locator('#pair-device-id').fill(typed);
      await dialog().getByRole('button', { name: 'Add computer' }).click();
      await waitForText(dialog().locator('.error-text'), error);
    }
    assert.equal(requestsTo('/ui/pair/manual').length, 0);
    // The agent judges the ID as well, for a caller that skips the page's check.
    for (const [sentID, error] of [[own, 'That is this computer\'s own ID'], [badCheck, 'That is not a valid device ID']]) {
      const r = await dashboardFetch('/ui/pair/manual', { method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ device_id: sentID, name: 'x' }) });
      assert.deepEqual([r.status, (await r.text()).trim()], [500, error]);
    }
    await env.screenshot(page, '06-pair-dialog');
    // Pasted in lower case without dashes, it goes out in the engine's own form.
    await dialog().locator('#pair-device-id').fill(' ' + plainLower(id) + ' ');
    const answer = page.waitForResponse((r) => r.url().endsWith('/ui/pair/manual'));
    await dialog().getByRole('button', { name: 'Add computer' }).click();
    const res = await answer;
    const sent = JSON.parse(requestsTo('/ui/pair/manual', 'POST')[0].body);
    assert.deepEqual(sent, { device_id: id, name: 'Remote computer' });
    if (res.ok()) {
      await waitForText(dialog().locator('h2'), 'Computer added');
      const devices = await waitFor(async () =>
        (await env.engine('GET', '/rest/config/devices')).find((d) => d.deviceID === id), { message: 'device in engine' });
      assert.equal(devices.name, 'Remote computer');
      await dialog().getByRole('button', { name: 'OK' }).click();
    } else {
      await waitForText(dialog().locator('.error-text'), 'Could not add computer: ' + capital((await res.text()).trim()));
      await page.keyboard.press('Escape');
    }
    await dialog().waitFor({ state: 'detached' });
  });

  it('lists computers and sends an upgrade to an outdated one', STEP, async () => {
    await openView('computers');
    const rows = page.locator('#devices-list .item');
    await waitFor(async () => (await rows.count()) === 2, { message: 'two devices' });
    const own = rows.first();
    if (VERSION) assert.match(await own.textContent(), new RegExp(`✓ v${VERSION.replace(/\./g, '\\.')}`));
    assert.equal(await own.getByRole('button', { name: '⬆ Upgrade' }).count(), 0);
    assert.match(await own.textContent(), /Online/);
    const other = page.locator('#devices-list .item', { hasText: 'Ana-PC' });
    assert.match(await other.textContent(), /ana · windows/);
    assert.match(await other.textContent(), /Offline/);
    await other.getByRole('button', { name: '⬆ Upgrade' }).click();
    assert.match(await dialog().textContent(), /Send upgrade command to Ana-PC/);
    await env.screenshot(page, '07-computers');
    await dialog().getByRole('button', { name: 'Send upgrade' }).click();
    await waitForText(dialog().locator('p'), 'Upgrade command sent to Ana-PC');
    await dialog().getByRole('button', { name: 'OK' }).click();
    const queued = await fetch(env.serverURL + '/devices/commands', {
      headers: { Authorization: 'Bearer ' + anaToken, 'X-Agent-Device-Id': pc.syncthing_device_id },
    }).then((r) => r.json());
    assert.deepEqual(queued.commands, ['upgrade']);
  });

  it('says when the account server cannot be reached, instead of empty lists', STEP, async () => {
    await env.stopServer();
    try {
      await openView('computers');
      await waitForText(page.locator('#devices-list .empty b'), 'Could not load computers');
      assert.match(await page.locator('#devices-list').textContent(), /Can't reach the account server/);
      await waitForText(page.locator('#server-banner'), `Can't reach the account server at ${env.serverURL} — retrying`);
      await waitForText(page.locator('#server-text'), 'Account server unreachable');
      assert.match(await page.locator('#server-dot').getAttribute('class'), /red/);
      // The engine is told apart from the server.
      assert.equal(await page.locator('#status-text').textContent(), 'Sync engine running');
      assert.match(await page.locator('#status-dot').getAttribute('class'), /green/);
      await env.screenshot(page, '07b-server-unreachable');
      await openView('contacts');
      await waitForText(page.locator('#contacts-list .empty b'), 'Could not load contacts');
      assert.doesNotMatch(await page.locator('#contacts-list').textContent(), /No contacts yet/);
    } finally {
      await env.startServer();
    }
    // Back again: the banner goes at the next check and the view on screen is loaded anew.
    await waitFor(async () => (await page.locator('#contacts-list .item', { hasText: BO.email }).count()) === 1,
      { timeout: 40000, interval: 500, message: 'the contacts listed again' });
    assert.equal(await page.locator('#server-banner').isVisible(), false);
    await waitForText(page.locator('#server-text'), 'Account server connected');
    assert.match(await page.locator('#server-dot').getAttribute('class'), /green/);
  });

  it('browses files as text, copies a path and uploads into the directory shown', STEP, async () => {
    const dir = path.join(env.home, 'Tavrin', 'Docs');
    fs.mkdirSync(path.join(dir, 'photos'), { recursive: true });
    fs.writeFileSync(path.join(dir, 'report.pdf'), Buffer.alloc(2048));
    fs.writeFileSync(path.join(dir, '<img src=x onerror=alert(1)>.txt'), 'x');
    await openView('files');
    const root = page.locator('#files-list .file-row', { hasText: 'Docs' });
    await root.click();
    const rows = page.locator('#files-list .file-row');
    await waitFor(async () => (await rows.count()) === 3, { message: 'three entries' });
    const texts = await rows.allTextContents();
    assert.match(texts[0], /photos/, 'directories first');
    assert.match(texts[1], /<img src=x onerror=alert\(1\)>\.txt/);
    assert.match(texts[2], /report\.pdf.*2\.0 KB/);
    assert.equal(await page.locator('#files-list img').count(), 0, 'names are text, not markup');
    const crumbs = () => page.locator('#crumbs button').allTextContents();
    // The trail starts at the synced folder: nothing above it (the home, /tmp, the disk) is offered.
    assert.deepEqual(await crumbs(), ['Synced Folders', 'Docs']);
    await rows.nth(2).getByRole('button', { name: 'Share' }).click();
    await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === path.join(dir, 'report.pdf'),
      { message: 'file path on the clipboard' });
    await env.screenshot(page, '08-files');

    // Stored in the folder shown, the bytes whole; an existing name gets a number, never overwritten.
    await page.locator('#upload-input').setInputFiles([
      { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hi') },
      { name: 'report.pdf', mimeType: 'application/pdf', buffer: Buffer.from('new report') }]);
    await waitForText(page.locator('#upload-text'), 'Uploaded: notes.txt, report (2).pdf');
    assert.equal(await page.locator('#upload-bar').getAttribute('aria-valuenow'), '100');
    await waitFor(async () => (await rows.count()) === 5, { message: 'the new files listed' });
    assert.match((await rows.allTextContents()).join('\n'), /notes\.txt[\s\S]*report \(2\)\.pdf/);
    assert.equal(fs.readFileSync(path.join(dir, 'notes.txt'), 'utf8'), 'hi');
    assert.equal(fs.readFileSync(path.join(dir, 'report (2).pdf'), 'utf8'), 'new report');
    assert.equal(fs.readFileSync(path.join(dir, 'report.pdf')).length, 2048, 'the existing file kept');
    await env.screenshot(page, '08c-files-uploaded');

    await rows.first().click();
    await waitForText(page.locator('#files-list .empty b'), 'Empty folder');
    assert.deepEqual(await crumbs(), ['Synced Folders', 'Docs', 'photos']);
    await env.screenshot(page, '08b-files-subfolder');
    // A folder gone from under the page: the refusal is shown, not swallowed.
    fs.rmdirSync(path.join(dir, 'photos'));
    await page.locator('#upload-input').setInputFiles([{ name: 'lost.txt', mimeType: 'text/plain', buffer: Buffer.from('x') }]);
    await waitForText(dialog().locator('p'), 'Upload failed: That folder does not exist');
    await dialog().getByRole('button', { name: 'OK' }).click();
    fs.mkdirSync(path.join(dir, 'photos'));
    await page.locator('#crumbs button', { hasText: /^Docs$/ }).click();
    await waitFor(async () => (await rows.count()) === 5, { message: 'Docs listed again' });
    assert.deepEqual(await crumbs(), ['Synced Folders', 'Docs']);
    await page.locator('#crumbs button', { hasText: 'Synced Folders' }).click();
    await page.locator('#files-list .file-row', { hasText: 'Docs' }).waitFor();
    assert.deepEqual(await crumbs(), ['Synced Folders']);
    const listed = requestsTo('/ui/files', 'GET').map((r) => new URL(r.url).searchParams.get('path')).filter(Boolean);
    for (const p of listed) assert.ok(p === dir || p.startsWith(dir + '/'), `listed ${p}, outside the synced folder`);
  });

  it('counts the engine\'s local files on the Overview', STEP, async () => {
    let want;
    await waitFor(async () => {
      want = 0;
      for (const f of await env.engine('GET', '/rest/config/folders')) {
        want += (await env.engine('GET', `/rest/db/status?folder=${encodeURIComponent(f.id)}`)).localFiles;
      }
      await openView('overview');
      // The four files of the Files step at least.
      return want >= 4 && (await page.locator('#stat-files').textContent()) === String(want);
    }, { timeout: 60000, interval: 2000, message: 'Files synced as the engine counts them' });
    const status = await (await fetch(DASHBOARD + '/ui/status')).json();
    assert.equal(status.total_files, 0, 'the status keeps its designed 0');
  });

  it('keeps history by default, lists conflicts, settles them three ways and restores', STEP, async () => {
    const dir = path.join(env.home, 'Tavrin', 'Docs');
    const inEngine = (await env.engine('GET', '/rest/config/folders')).find((f) => f.id === folder.syncthing_id);
    assert.equal(inEngine.versioning.type, 'staggered');
    assert.equal(inEngine.versioning.params.maxAge, String(30 * 86400));

    const conflict = (name) => name.replace(/(\.[^.]*)$/, '.sync-conflict-20270103-101112-ABCDEFG$1');
    const files = { 'report.pdf': Buffer.alloc(2048), 'notes.txt': 'notes, mine', 'plan.txt': 'plan v1' };
    for (const [name, mine] of Object.entries(files)) {
      fs.writeFileSync(path.join(dir, name), mine);
      fs.writeFileSync(path.join(dir, conflict(name)), 'theirs: ' + name);
    }
    // The engine scans the copies it is told of through its watcher; the page shows them on its next look.
    const rows = page.locator('#conflicts-list .conflict-row');
    await waitFor(async () => {
      await openView('overview');
      return (await page.locator('#stat-conflicts').textContent()) === '3' && (await rows.count()) === 3;
    }, { timeout: 60000, interval: 2000, message: 'three conflicts on the Overview' });
    const report = rows.filter({ hasText: 'Docs: report.pdf' });
    assert.match(await report.textContent(), /This version: 2\.0 KB.*Other version \(ABCDEFG\): 18 B/);
    await env.screenshot(page, '09-conflicts');

    const settle = async (name, keep) => {
      await rows.filter({ hasText: 'Docs: ' + name }).locator(`button[data-keep="${keep}"]`).click();
      await waitFor(async () => (await rows.filter({ hasText: 'Docs: ' + name }).count()) === 0,
        { message: `${name} settled` });
    };
    await settle('report.pdf', 'both');
    await waitForText(page.locator('.toast').last(), 'Kept both: report (from ABCDEFG, 2027-01-03).pdf');
    assert.equal(fs.readFileSync(path.join(dir, 'report (from ABCDEFG, 2027-01-03).pdf'), 'utf8'), 'theirs: report.pdf');
    assert.equal(fs.statSync(path.join(dir, 'report.pdf')).size, 2048);
    await settle('notes.txt', 'original');
    assert.equal(fs.readFileSync(path.join(dir, 'notes.txt'), 'utf8'), 'notes, mine');
    await settle('plan.txt', 'conflict');
    assert.equal(fs.readFileSync(path.join(dir, 'plan.txt'), 'utf8'), 'theirs: plan.txt');
    for (const name of Object.keys(files)) assert.equal(fs.existsSync(path.join(dir, conflict(name))), false);
    assert.equal(await page.locator('#stat-conflicts').textContent(), '0');
    assert.equal(await page.locator('#conflicts-card').isVisible(), false);

    // What gave way is in the folder's history, and comes back from there.
    await openView('folders');
    const card = await folderCard('Docs');
    await waitFor(async () => (await card.locator('.keep-days').inputValue()) === '30', { message: '30 days shown' });
    await card.locator('.deleted-files').click();
    const versions = dialog().locator('.version-file');
    await waitFor(async () => (await versions.count()) === 2, { message: 'two files in the history' });
    assert.deepEqual(await versions.locator('b').allTextContents(), ['notes.txt', 'plan.txt']);
    await env.screenshot(page, '10-deleted-files');
    await versions.filter({ hasText: 'plan.txt' }).getByRole('button', { name: 'Restore' }).click();
    await waitForText(page.locator('.toast').last(), /^Restored plan\.txt from /);
    assert.equal(fs.readFileSync(path.join(dir, 'plan.txt'), 'utf8'), 'plan v1');
    await page.keyboard.press('Escape');

    await card.locator('.keep-days').fill('7');
    await card.getByRole('button', { name: 'Save' }).click();
    await waitForText(page.locator('.toast').last(), 'Deleted and replaced files are kept for 7 days.');
    const changed = (await env.engine('GET', '/rest/config/folders')).find((f) => f.id === folder.syncthing_id);
    assert.equal(changed.versioning.params.maxAge, String(7 * 86400));
  });

  it('pauses and resumes every engine folder from the header', STEP, async () => {
    const folders = async () => (await env.engine('GET', '/rest/config')).folders;
    assert.ok((await folders()).length > 0);
    await page.click('#header-pause');
    await waitForText(page.locator('#status-text'), 'Syncing paused');
    assert.equal(await page.locator('#header-pause').textContent(), 'Resume');
    assert.ok((await folders()).every((f) => f.paused), 'every folder paused in the engine');
    await page.click('#header-pause');
    await waitForText(page.locator('#status-text'), 'Sync engine running');
    assert.equal(await page.locator('#header-pause').textContent(), 'Pause syncing');
    assert.ok((await folders()).every((f) => !f.paused), 'every folder resumed in the engine');
  });

  it('changes nothing for an image or a request without the page\'s token', STEP, async () => {
    // Asked from the page's own origin, these look as a browser that sends no Fetch Metadata makes
    // them look from any site.
    const answers = await page.evaluate(async () => {
      const image = (src) => new Promise((resolve) => {
        const img = new Image();
        img.onload = img.onerror = resolve;
        img.src = src;
      });
      await image('/ui/logout');
      await image('/ui/folder-invites/no-such-share/accept');
      const read = await fetch('/ui/logout');
      const plain = await fetch('/ui/logout', { method: 'POST' });
      return [read.status, read.headers.get('Allow'), plain.status, (await plain.text()).trim()];
    });
    assert.deepEqual(answers,
      [405, 'POST', 403, 'Token check error: a change needs the X-Tavrin-Token header the page sends']);
    assert.equal((await (await fetch(DASHBOARD + '/ui/auth')).json()).logged_in, true, 'still signed in');
    await page.locator('#app').waitFor({ state: 'visible' });
  });

  it('gets the new token when its own is stale and goes on', STEP, async () => {
    // As after the agent started again with the page left open.
    await page.evaluate(() => { document.cookie = `tavrin-token-${location.port}=0123; Path=/; SameSite=Strict`; });
    const before = requestsTo('/ui/pause', 'POST').length;
    await page.click('#header-pause');
    await waitForText(page.locator('#status-text'), 'Syncing paused');
    assert.equal(requestsTo('/ui/pause', 'POST').length, before + 2, 'refused once, then sent with the new token');
    assert.match(await page.evaluate(() => document.cookie), /tavrin-token-\d+=[0-9a-f]{64}/);
    await page.click('#header-pause');
    await waitForText(page.locator('#status-text'), 'Sync engine running');
  });

  it('starts at login after the first sign-in, until switched off', STEP, async () => {
    await openView('settings');
    const box = page.locator('#set-start-at-login');
    const entry = path.join(env.home, '.config', 'autostart', 'tavrin.desktop');
    await waitFor(async () => box.isChecked(), { message: 'on after the first sign-in' });
    assert.ok(fs.readFileSync(entry, 'utf8').includes('\nExec="' + fs.realpathSync(env.agentPath) + '"\n'));
    await box.click();
    await waitFor(async () => !fs.existsSync(entry), { message: 'the entry removed' });
    await waitForText(page.locator('#desktop-result'), 'Saved.');
    assert.equal(await page.locator('#set-notifications').isChecked(), true);
  });

  it('toggles an engine option and the engine has it', STEP, async () => {
    await openView('settings');
    await waitForText(page.locator('#account-name'), ANA.name);
    assert.equal(await page.locator('#account-email').textContent(), ANA.email);
    assert.equal(await page.locator('#account-body i').count(), 0, 'the display name is text, not markup');
    const before = (await env.engine('GET', '/rest/config/options')).localAnnounceEnabled;
    const toggle = page.locator('#opt-localAnnounceEnabled');
    await waitFor(async () => (await toggle.getAttribute('aria-checked')) === String(before), { message: 'switch state' });
    await toggle.click();
    await waitFor(async () => (await env.engine('GET', '/rest/config/options')).localAnnounceEnabled === !before,
      { message: 'the engine option flipped' });
    await waitFor(async () => (await toggle.getAttribute('aria-checked')) === String(!before), { message: 'switch reloaded' });
    const sent = requestsTo('/ui/syncthing/rest/config/options', 'PATCH');
    assert.deepEqual(JSON.parse(sent[0].body), { localAnnounceEnabled: !before });
    await waitForText(page.locator('#toasts .toast').last(), 'Saved');

    // Usage reporting is a number to the engine: its report version when on, -1 when off.
    const usage = page.locator('#opt-urAccepted');
    const seen = (await env.engine('GET', '/rest/svc/report')).urVersion;
    assert.ok(seen > 0, `urVersion ${seen}`);
    for (const want of [-1, seen, -1]) {
      const on = (await env.engine('GET', '/rest/config/options')).urAccepted > 0;
      await waitFor(async () => (await usage.getAttribute('aria-checked')) === String(on), { message: 'usage switch state' });
      if (on === (want > 0)) continue;
      await usage.click();
      await waitFor(async () => (await env.engine('GET', '/rest/config/options')).urAccepted === want,
        { message: `usage reporting ${want}` });
    }
    assert.ok(requestsTo('/ui/syncthing/rest/config/options', 'PATCH').some((r) => JSON.parse(r.body).urAccepted === seen));

    // The engine keeps the watcher delay per folder: the field shows the folders' value, and a new
    // one goes to every folder and to the defaults for new folders.
    const interval = page.locator('#opt-fsWatcherDelayS');
    const first = (await env.engine('GET', '/rest/config/folders'))[0].fsWatcherDelayS;
    await waitFor(async () => (await interval.inputValue()) === String(first), { message: 'the folders\' scan interval' });
    const refusal = page.locator('#scan-interval-error');
    for (const typed of ['0', '-3', '2.5', '3601']) {
      // Typed again should the card be redrawn meanwhile (a switch's reload).
      await waitFor(async () => {
        await interval.fill(typed);
        await interval.press('Tab');
        return (await refusal.textContent({ timeout: 1000 })) === 'Enter a whole number of seconds from 1 to 3600';
      }, { message: `${typed} refused` });
    }
    assert.equal(requestsTo('/rest/config/defaults/folder', 'PATCH').length, 0, 'a refused value is not sent');
    const want = first === 7 ? 8 : 7;
    await interval.fill(String(want));
    await interval.press('Tab');
    await waitFor(async () => (await env.engine('GET', '/rest/config/defaults/folder')).fsWatcherDelayS === want &&
      (await env.engine('GET', '/rest/config/folders')).every((f) => f.fsWatcherDelayS === want),
    { message: 'the scan interval on every folder' });
    await waitForText(page.locator('#toasts .toast').last(), 'Saved');
    await waitFor(async () => (await page.locator('#opt-fsWatcherDelayS').inputValue()) === String(want) &&
      await page.locator('#scan-interval-error').isHidden(), { message: 'the new value shown' });
    await env.screenshot(page, '09-settings');
  });

  it('checks for updates against the local manifest', STEP, async () => {
    const button = page.locator('#update-btn');
    await waitForText(button, 'Check for Updates');
    await button.click();
    assert.equal(await button.textContent(), 'Checking…');
    assert.equal(await button.isDisabled(), true);
    await waitForText(button, 'Check for Updates', 60000);
    assert.equal(requestsTo('/ui/update', 'POST').length, 1);
    const u = await (await fetch(DASHBOARD + '/ui/update')).json();
    const wired = u.message !== 'Updater not initialised';
    if (wired && VERSION) assert.equal(u.status, 'up_to_date', JSON.stringify(u));
    const expected = { up_to_date: '✅ ' + (u.message || ''), error: '❌ ' + (u.error || 'Update failed') }[u.status] ??
      (u.message || 'Click to check for a newer version');
    await waitForText(page.locator('#update-line'), expected);
    assert.equal(await page.locator('#update-bar').isVisible(), false);
    await env.screenshot(page, '09b-update-checked');
  });

  it('checks the network-drive form before sending', STEP, async () => {
    await openView('nas');
    await page.click('#nas-add-btn');
    await page.click('#nas-test');
    await waitForText(page.locator('#nas-result'), 'Enter host and share name first.');
    await page.click('#nas-save');
    await waitForText(page.locator('#nas-result'), 'Host and share name are required.');
    assert.equal(requestsTo('/ui/nas/test').length + requestsTo('/ui/nas', 'POST').length, 0);
    await page.fill('#nas-host', 'nas.local');
    await page.fill('#nas-share', 'Photos');
    assert.equal(await page.locator('#nas-note').textContent(), 'The share will be mounted at ~/Tavrin/NAS/nas.local');
    // No mount program on this computer: the test says so in plain words, not as a command line.
    const missing = 'The mount program (mount_smbfs) is not installed on this computer';
    await page.click('#nas-test');
    await waitForText(page.locator('#nas-result'), '❌ ' + missing, 60000);
    await page.click('#nas-save');
    await page.locator('#nas-form').waitFor({ state: 'hidden' });
    assert.deepEqual(JSON.parse(requestsTo('/ui/nas', 'POST')[0].body),
      { name: 'nas.local', host: 'nas.local', share: 'Photos', smb_username: '', smb_password: '' });
    const card = page.locator('.nas-card', { hasText: 'nas.local' });
    await card.waitFor();
    assert.match(await card.textContent(), /nas\.local \/ Photos/);
    // Kept, and shown as not mounted with the reason once the agent has tried.
    await waitForText(card.locator('.mount-state'), 'Not mounted: ' + missing, 60000);
    assert.doesNotMatch(await card.textContent(), /Mounted at/);
    await env.screenshot(page, '10-nas');
    await card.getByRole('button', { name: 'Remove' }).click();
    assert.match(await dialog().textContent(), /Remove “nas\.local”/);
    await dialog().getByRole('button', { name: 'Remove' }).click();
    await waitForText(page.locator('#nas-list .empty b'), 'No network drives');
  });

  it('signs out, and the second user accepts the invitation', STEP, async () => {
    await page.click('#header-signout');
    await page.locator('#auth').waitFor({ state: 'visible' });
    assert.equal(await page.inputValue('#server-url'), env.serverURL, 'remembered address');
    const auth = await (await fetch(DASHBOARD + '/ui/auth')).json();
    assert.equal(auth.logged_in, false);

    await page.fill('#login-email', BO.email);
    await page.fill('#login-password', 'wrong password');
    const refused = page.waitForResponse((r) => r.url().endsWith('/ui/login'));
    await page.click('#signin-btn');
    const error = (await (await refused).json()).error;
    assert.ok(error);
    await waitForText(page.locator('#signin-error'), capital(error));
    assert.equal(await page.locator('#signin-btn').textContent(), 'Sign in');

    await signInThroughPage(BO);
    await openView('folders');
    const invite = page.locator('.invites .item', { hasText: 'Docs' });
    await invite.waitFor();
    assert.match(await invite.textContent(), /from Ana <i>Admin<\/i> · Read only/);
    assert.equal(await page.locator('.invites i').count(), 0);
    await env.screenshot(page, '11-invitation');
    await invite.getByRole('button', { name: 'Accept' }).click();
    await page.locator('.folder-card .folder-label', { hasText: 'Docs' }).waitFor();
    assert.equal(await page.locator('.invites').count(), 0);
    const share = (await env.account('GET', `/folder-shares/${folder.id}`, undefined, anaToken));
    const list = share.shares || share;
    assert.ok(list.some((s) => s.shared_with_email === BO.email && s.status === 'accepted'), JSON.stringify(share));
  });

  it('shows the pair button once both sides have added each other', STEP, async () => {
    await openView('contacts');
    await page.click('#add-contact-btn');
    await dialog().locator('input').fill(ANA.email);
    await dialog().locator('input').press('Enter');
    const ana = page.locator('#contacts-list .item', { hasText: ANA.email });
    await ana.waitFor();
    await ana.getByRole('button', { name: 'Pair' }).waitFor();
    assert.doesNotMatch(await ana.textContent(), /Waiting for them/);
    await page.click('#nav-pair');
    await dialog().getByRole('button', { name: 'Invite' }).waitFor();
    await page.keyboard.press('Escape');
    await dialog().waitFor({ state: 'detached' });
  });

  it('fits an 800 px and a 1440 px wide window', STEP, async () => {
    for (const size of [{ width: 800, height: 600 }, { width: 1440, height: 900 }]) {
      await page.setViewportSize(size);
      for (const name of ['overview', 'computers', 'files', 'folders', 'nas', 'contacts', 'settings']) {
        await openView(name);
        if (name === 'folders') await folderCard('Docs');
        if (name === 'files') await page.locator('#files-list .file-row', { hasText: 'Docs' }).waitFor();
        const overflow = await page.evaluate(() => {
          const main = document.getElementById('main');
          return Math.max(document.documentElement.scrollWidth - window.innerWidth, main.scrollWidth - main.clientWidth);
        });
        assert.ok(overflow <= 0, `${name} is ${overflow}px wider than the ${size.width} px window`);
        await env.screenshot(page, `12-${size.width}-${name}`);
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  it('calls computers, folders and e-mail one thing, and names the engine once', STEP, async () => {
    // Bo has folders now: the Overview offers no first steps.
    await openView('overview');
    await waitForText(page.locator('#status-text'), 'Sync engine running');
    assert.equal(await page.locator('#first-steps').isVisible(), false);
    const seen = {};
    for (const name of ['overview', 'computers', 'files', 'folders', 'nas', 'contacts', 'settings']) {
      await openView(name);
      if (name === 'folders') await folderCard('Docs');
      // The page's own words: device IDs, paths and the listed folders' names are not.
      seen[name] = await page.evaluate((v) => {
        const root = document.getElementById('app').cloneNode(true);
        for (const n of root.querySelectorAll('section:not(#view-' + v + '), .mono, .path, #files-list')) n.remove();
        const attrs = [...root.querySelectorAll('[placeholder], [aria-label], [title]')]
          .map((n) => [n.getAttribute('placeholder'), n.getAttribute('aria-label'), n.getAttribute('title')].join(' '));
        return root.textContent + ' ' + attrs.join(' ');
      }, name);
    }
    await page.click('#nav-pair');
    seen.pair = await dialog().textContent();
    await page.keyboard.press('Escape');
    for (const [name, text] of Object.entries(seen)) {
      assert.doesNotMatch(text, /workstation|\bdevices?\b(?! ID)/i, `${name} calls computers otherwise`);
      assert.doesNotMatch(text, /\bemail\b/i, `${name} spells e-mail otherwise`);
      assert.doesNotMatch(text, /\bdirector(y|ies)\b/i, `${name} calls folders otherwise`);
      assert.equal((text.match(/Syncthing/g) || []).length, name === 'settings' ? 1 : 0, `${name} names the engine`);
    }
    assert.match(seen.settings, /Syncthing, the sync engine/);
  });

  it('keeps the log view current past 500 lines', STEP, async () => {
    await page.click('#header-signout');
    await page.locator('#auth').waitFor({ state: 'visible' });
    const logs = await env.context.newPage();
    await logs.goto(DASHBOARD + '/logs.html');
    assert.equal(await logs.title(), 'Tavrin — Logs');
    await waitForText(logs.locator('#status'), /^\d+ lines · /);

    // Signed out, every folder request logs a line that names its folder.
    const burst = async (tag, n) => {
      for (let i = 0; i < n; i += 20) {
        await Promise.all(Array.from({ length: Math.min(20, n - i) }, (_, j) =>
          fetch(`${DASHBOARD}/ui/folders/${tag}-${i + j}`).then((r) => r.text())));
      }
    };
    const bufferLines = async () => (await (await fetch(DASHBOARD + '/ui/logs')).json()).lines;
    const shown = logs.locator('#log div');
    await burst('fill', 520);
    assert.equal((await bufferLines()).length, 500);
    // The agent also logs on its own, so the view is compared with the buffer as it is then.
    await waitFor(async () => {
      const lines = await bufferLines();
      const texts = await shown.allTextContents();
      return texts.length === 500 && texts[499] === lines[499];
    }, { message: 'the view showing the full buffer' });
    await waitForText(logs.locator('#status'), /^500 lines · /);

    for (let i = 0; i < 3; i++) await fetch(`${DASHBOARD}/ui/folders/more-${i}`).then((r) => r.text());
    assert.equal((await bufferLines()).length, 500);
    await waitFor(async () => (await shown.filter({ hasText: '/folders/more-2:' }).count()) === 1,
      { message: 'a new line in the full view' });
    assert.equal(await shown.count(), 500);
    await env.screenshot(logs, '14-logs');

    // Clicked and counted in one go, before the next fetch can fill the view again.
    assert.equal(await logs.evaluate(() => {
      document.getElementById('clear').click();
      return document.querySelectorAll('#log div').length;
    }), 0);
    await burst('again', 1);
    await waitFor(async () => (await shown.count()) === 500, { message: 'lines back after clear' });

    const colours = await logs.evaluate(async () => {
      const { colour } = await import('/logs.js');
      return [
        'x [ui] Error here', 'PANIC', 'fatal: x', '[agent] registration failed: x', 'connection refused',
        'warning: disk', 'ready', 'all Synced', 'status OK', 'NO AUTH TOKEN', 'plain line',
      ].map(colour);
    });
    assert.deepEqual(colours, ['e', 'e', 'e', 'e', 'e', 'w', 'g', 'g', 'g', 'n', 'n']);

    // The folder's name is in the logged line, so a line that reads as a failure can be had for real.
    await fetch(`${DASHBOARD}/ui/folders/upload-failed`).then((r) => r.text());
    const failed = shown.filter({ hasText: '/folders/upload-failed:' });
    await failed.waitFor();
    const plain = shown.filter({ hasText: '/folders/more-2:' });
    const looks = (row) => row.evaluate((n) => ({ cls: n.className, border: getComputedStyle(n).borderLeftStyle }));
    assert.deepEqual(await looks(failed), { cls: 'e', border: 'solid' });
    assert.notEqual((await looks(plain)).border, 'solid');

    const visible = logs.locator('#log div:visible');
    await logs.fill('#filter', 'FOLDERS/MORE-');
    await waitFor(async () => (await visible.count()) === 3, { message: 'only the matching lines' });
    for (const t of await visible.allTextContents()) assert.match(t, /\/folders\/more-\d:/);
    await env.screenshot(logs, '14b-logs-filtered');
    // New lines are filtered as they come.
    await burst('later', 1);
    await fetch(`${DASHBOARD}/ui/folders/more-3`).then((r) => r.text());
    await waitFor(async () => (await visible.count()) === 4, { message: 'a new matching line shown' });
    await logs.fill('#filter', '/folders/upload-failed');
    await waitFor(async () => (await visible.count()) === 1, { message: 'the failure line alone' });
    await env.screenshot(logs, '14c-logs-error-line');
    await logs.fill('#filter', '');
    await waitFor(async () => (await visible.count()) === 500, { message: 'every line again' });
    await logs.click('#back');
    await logs.waitForURL(DASHBOARD + '/');
    await logs.close();
  });
});
