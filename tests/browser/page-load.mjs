// Page-load figures of the dashboard in headless Chromium, against the real agent, engine and
// account server, signed in: the page's size, the requests made until the Overview is filled, and
// the median time from navigation to the Overview filled over 10 loads (browser cache cleared
// before each). Run through bench/page-load, which gives it a network namespace of its own.
import { Env, DASHBOARD, dashboardFetch, waitFor } from './env.mjs';

const LOADS = 10;
const env = new Env();

function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const mid = Math.floor(v.length / 2);
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

async function main() {
  await env.start();
  const user = { email: 'bench@example.org', password: 'bench password', display_name: 'Bench' };
  await env.account('POST', '/auth/register', user);
  const login = await dashboardFetch('/ui/login', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email: user.email, password: user.password }),
  });
  if (!login.ok) throw new Error('sign-in through the agent failed: ' + await login.text());

  const page = await env.browser();
  // The moment the status answer fills the Overview, taken inside the page.
  await env.context.addInitScript(() => {
    document.addEventListener('DOMContentLoaded', () => {
      const figure = document.getElementById('stat-online');
      new MutationObserver(() => {
        if (window.overviewFilledAt === undefined && figure.textContent !== '–') {
          window.overviewFilledAt = performance.now();
        }
      }).observe(figure, { childList: true, characterData: true, subtree: true });
    });
  });
  const cdp = await env.context.newCDPSession(page);

  const times = [];
  const statusTimes = [];
  const readyTimes = [];
  const requestCounts = [];
  let bytes = new Map();
  for (let i = 0; i < LOADS; i++) {
    await cdp.send('Network.clearBrowserCache');
    const seen = [];
    const onRequest = (r) => seen.push(r);
    env.context.on('request', onRequest);
    await page.goto(DASHBOARD + '/', { waitUntil: 'load' });
    times.push(await waitFor(() => page.evaluate(() => window.overviewFilledAt), { message: 'Overview filled' }));
    env.context.off('request', onRequest);
    readyTimes.push(await page.evaluate(() => performance.getEntriesByType('navigation')[0].domContentLoadedEventEnd));
    statusTimes.push(await page.evaluate(() =>
      performance.getEntriesByType('resource').find((e) => e.name.endsWith('/ui/status')).duration));
    requestCounts.push(seen.length);
    if (i === 0) {
      bytes = new Map();
      for (const r of seen) {
        const res = await r.response();
        if (res) bytes.set(new URL(r.url()).pathname, (await res.body()).length);
      }
      console.log('requests on load: ' + seen.map((r) => `${r.method()} ${new URL(r.url()).pathname}`).join(', '));
    }
  }
  const html = bytes.get('/') || 0;
  const total = [...bytes.values()].reduce((a, b) => a + b, 0);
  console.log(`page size: index.html ${html} bytes; everything fetched on load ${total} bytes`);
  console.log(`requests until the Overview is filled: ${median(requestCounts)} (min ${Math.min(...requestCounts)}, max ${Math.max(...requestCounts)})`);
  console.log(`navigation to Overview filled: median ${median(times).toFixed(1)} ms over ${LOADS} loads ` +
    `(min ${Math.min(...times).toFixed(1)}, max ${Math.max(...times).toFixed(1)}); ` +
    `DOMContentLoaded at median ${median(readyTimes).toFixed(1)} ms, GET /ui/status takes median ` +
    `${median(statusTimes).toFixed(1)} ms`);
}

try {
  await main();
} finally {
  await env.stop();
}
