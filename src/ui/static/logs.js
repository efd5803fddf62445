// The log page: the agent's recent log lines, coloured by what they report, filtered as typed.
const view = document.getElementById('log');
const status = document.getElementById('status');
let lastCount = 0;
let lastText = '';
const filter = document.getElementById('filter');

function matches(line) {
  const want = filter.value.trim().toLowerCase();
  return !want || line.toLowerCase().includes(want);
}

function applyFilter() {
  for (const row of view.children) row.hidden = !matches(row.textContent);
}

export function colour(line) {
  const l = line.toLowerCase();
  if (/error|panic|fatal|fail|refused|denied|unreachable|cannot|could not/.test(l)) return 'e';
  if (/warn/.test(l)) return 'w';
  // "ok" as a word: "token" and "looking" are not good news.
  if (/\bok\b|ready|success|started|synced/.test(l)) return 'g';
  return 'n';
}

async function poll() {
  try {
    const res = await fetch('/ui/logs', { headers: { 'Content-Type': 'application/json' } });
    if (res.status < 200 || res.status > 299) throw new Error((await res.text()).trim() || 'HTTP ' + res.status);
    const lines = (await res.json()).lines || [];
    // A full buffer keeps its count while lines move on, and lines repeat within a second, so the
    // whole text tells one answer from the next.
    const text = lines.join('\n');
    if (lines.length === lastCount && text === lastText) return;
    lastCount = lines.length;
    lastText = text;
    const atBottom = view.scrollHeight - view.scrollTop - view.clientHeight <= 40;
    const rows = document.createDocumentFragment();
    for (const line of lines) {
      const div = document.createElement('div');
      div.className = colour(line);
      div.textContent = line;
      div.hidden = !matches(line);
      rows.append(div);
    }
    view.replaceChildren(rows);
    if (atBottom) view.scrollTop = view.scrollHeight;
    status.textContent = lines.length + ' lines · ' + new Date().toLocaleTimeString();
  } catch (e) {
    status.textContent = 'Cannot fetch logs: ' + e.message;
  }
}

filter.addEventListener('input', applyFilter);
document.getElementById('clear').addEventListener('click', () => { view.replaceChildren(); });
document.getElementById('back').addEventListener('click', () => { window.location.href = '/'; });
poll();
setInterval(poll, 2000);
