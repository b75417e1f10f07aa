// The dashboard page in a real browser (Debian's Chromium through playwright-core) against the
// real dashboard server, whose state each test sets through the dashboard_fixture helper.
// The page's timers run on Playwright's fake clock, so each poll happens when the test says.

import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const FIXTURE = process.env.DASHBOARD_FIXTURE;
const SCREENSHOT_DIR = process.env.SCREENSHOT_DIR || join(tmpdir(), 'zorv-dashboard-screenshots');
const PUBLIC_HOST = process.env.ZORV_PUBLIC_HOST || 'relay.zorv.example';
const CHROMIUM = '/usr/bin/chromium';

let chromium;
try {
  ({ chromium } = await import('playwright-core'));
} catch {
  console.log('skipping: playwright-core is not installed (run scripts/setup)');
  process.exit(77);
}
if (!FIXTURE || !existsSync(CHROMIUM)) {
  console.log('skipping: needs DASHBOARD_FIXTURE and ' + CHROMIUM);
  process.exit(77);
}

// --- the dashboard server, fed by the test ------------------------------------------------

class Fixture {
  static async start(port = 0) {
    const fixture = new Fixture();
    fixture.child = spawn(FIXTURE, [String(port)], { stdio: ['pipe', 'pipe', 'inherit'] });
    fixture.lines = createInterface({ input: fixture.child.stdout })[Symbol.asyncIterator]();
    const first = (await fixture.lines.next()).value || '';
    const match = /^listening (\d+)$/.exec(first);
    if (!match) throw new Error('fixture did not start: ' + first);
    fixture.port = Number(match[1]);
    fixture.origin = `http://127.0.0.1:${fixture.port}`;
    return fixture;
  }

  async send(command) {
    this.child.stdin.write(JSON.stringify(command) + '\n');
    const reply = (await this.lines.next()).value;
    if (reply !== 'ok') throw new Error(`fixture: ${JSON.stringify(command)}: ${reply}`);
  }

  async stop() {
    if (this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM'); // our own child, by its pid
    await exited;
  }
}

// --- the browser ---------------------------------------------------------------------------

let browser;
let fixture;
let context;
let page;
let requests;

// Playwright starts the browser on a fresh temporary profile of its own (--user-data-dir) and
// deletes it on close; each test gets a fresh context on top.
before(async () => {
  browser = await chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  fixture = await Fixture.start();
});

afterEach(async () => {
  await Promise.all([context?.close(), fixture?.stop()]);
  context = undefined;
  // Whatever a test did, the page asked for nothing but itself and the status document.
  for (const url of requests ?? []) {
    assert.ok(url === '/dashboard' || url === '/api/client/status', `unexpected request ${url}`);
  }
  requests = undefined;
});

const START = new Date('2026-03-01T12:00:00Z').getTime();

// Counts the page's redraws of the player list, which every successful poll rebuilds.
function countRenders() {
  document.addEventListener('DOMContentLoaded', () => {
    window.__renders = 0;
    new MutationObserver((records) => (window.__renders += records.length))
      .observe(document.getElementById('players-container'), { childList: true });
  });
}

// Waits until `predicate(arg)` holds in the page. Asking again and again is much quicker here
// than waitForFunction, whose polling the paused clock slows down.
async function until(predicate, arg) {
  const deadline = Date.now() + 5000;
  while (!(await page.evaluate(predicate, arg))) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + predicate);
  }
}

// Opens the page with its clock paused at START (plus `offset` ms); returns once the first
// poll has been handled.
async function openPage({ width = 1280, height = 900, permissions = [], offset = 0 } = {}) {
  context = await browser.newContext({ viewport: { width, height } });
  if (permissions.length) await context.grantPermissions(permissions, { origin: fixture.origin });
  page = await context.newPage();
  requests = [];
  page.on('request', (request) => {
    const url = new URL(request.url());
    requests.push(url.origin === fixture.origin ? url.pathname + url.search : request.url());
  });
  await page.addInitScript(countRenders);
  // Installed a minute early, so that pausing at the start never lies in the clock's past.
  await page.clock.install({ time: START + offset - 60000 });
  await page.clock.pauseAt(START + offset);
  await page.goto(fixture.origin + '/dashboard');
  await until(() => window.__renders >= 1);
}

// Advances the page's clock by `seconds` poll periods and waits until their polls have been
// handled (they run side by side, as a browser does when answers are slow).
async function poll(seconds = 1) {
  const before = await page.evaluate(() => window.__renders);
  await page.clock.runFor(seconds * 1000);
  await until((n) => window.__renders >= n, before + seconds);
}

const text = (selector) => page.locator(selector).innerText();
const textContent = (selector) => page.locator(selector).evaluate((node) => node.textContent);
const historyLength = () => page.evaluate(() => intervalHistory.in.length);

async function waitForText(selector, expected) {
  await until(([sel, want]) => document.querySelector(sel)?.textContent === want, [selector, expected]);
}

// --- tests -------------------------------------------------------------------------------------

test('placeholders stand until the first answer', async () => {
  context = await browser.newContext();
  page = await context.newPage();
  requests = [];
  page.on('request', (request) => requests.push(new URL(request.url()).pathname));
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/api/client/status', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(fixture.origin + '/dashboard');

  assert.equal(await page.title(), 'ZORV Client Dashboard');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'ko');
  assert.ok(await page.evaluate(() => document.documentElement.classList.contains('dark')));
  const meta = (selector) => page.locator(selector).getAttribute('content');
  assert.equal(await meta('meta[name="description"]'), 'ZORV 클라이언트 대시보드 - 연결 상태와 트래픽 현황을 실시간 확인');
  assert.equal(await meta('meta[property="og:title"]'), 'ZORV 클라이언트 대시보드');
  assert.equal(await meta('meta[property="og:description"]'), '로컬 MC 서버의 포트 터널링 상태와 트래픽을 실시간으로 확인하세요');
  assert.equal(await meta('meta[property="og:type"]'), 'website');

  assert.equal((await textContent('#status-indicator')).trim(), '연결 중...');
  assert.equal(await page.locator('#status-indicator .status-dot.offline').count(), 1);
  for (const id of ['stat-port', 'stat-players', 'stat-rate', 'stat-total', 'stat-heartbeat', 'stat-uptime',
    'info-server', 'info-local', 'info-external', 'info-status']) {
    assert.equal(await textContent('#' + id), '-', id);
  }
  assert.equal(await textContent('#graph-label'), '데이터 수집 중...');
  assert.equal(await text('#graph-container'), '데이터 수집 중...');
  assert.equal(await textContent('#player-count'), '0명');
  assert.equal(await text('#players-container'), '데이터 로딩 중...');
  assert.equal(await textContent('#btn-copy-addr'), '복사');
  assert.equal(await page.locator('#btn-copy-addr').isVisible(), false);
  assert.equal(await text('footer'), 'ZORV Client Dashboard');

  release();
  await waitForText('#info-status', ' 연결 끊김');
  assert.equal(await text('#players-container'), '접속 중인 플레이어가 없습니다');
});

test('every card follows the status document', async () => {
  await fixture.send({ op: 'port', value: 40001 });
  await fixture.send({ op: 'connected', value: true });
  await fixture.send({ op: 'heartbeat' });
  await fixture.send({ op: 'add', name: 'Steve', uuid: '069a79f4-44e9-4726-a5be-fca90e38aaf5' });
  await openPage({ offset: Date.now() - START });
  // A rate lasts one real second, from one tick to the next: poll right after the tick.
  await fixture.send({ op: 'bytes', in: 1000, out: 536 });
  await fixture.send({ op: 'rates', in: 1000, out: 536 });
  await poll();

  assert.equal(await textContent('#stat-port'), '40001');
  assert.equal(await textContent('#stat-players'), '1명');
  assert.equal(await textContent('#stat-rate'), '1.5 KB/s');
  assert.equal(await textContent('#stat-total'), '1.5 KB');
  assert.match(await textContent('#stat-heartbeat'), /^(14|13)s$/);
  assert.match(await textContent('#stat-uptime'), /^\d초$/);
  assert.equal(await textContent('#info-server'), 'relay.zorv.example:19132');
  assert.equal(await textContent('#info-local'), '127.0.0.1:25565');
  assert.equal(await textContent('#info-external'), `${PUBLIC_HOST}:40001`);
  assert.equal(await page.locator('#btn-copy-addr').isVisible(), true);
  assert.equal(await textContent('#status-indicator'), ' 연결됨');
  assert.equal(await textContent('#info-status'), ' 연결됨');
  assert.equal(await page.locator('#status-indicator .status-dot.online').count(), 1);
  assert.equal(await page.locator('#info-status .status-dot.online').count(), 1);
  assert.equal(await textContent('#player-count'), '1명');
  assert.equal(await textContent('.player-name'), 'Steve');
  assert.equal(await textContent('.avatar'), 'ST');
  assert.equal(await textContent('.player-meta code'), '069a79f4-44e9-4726-a5be-fca90e38aaf5');
  assert.match(await text('.player-meta'), /^UUID: 069a79f4-44e9-4726-a5be-fca90e38aaf5\n접속 시간: 방금 전$/);

  // Ten seconds on, the relative time and the countdown have moved; the player leaves.
  await poll(10);
  // Times travel in whole seconds, so ten seconds on reads 10 or 11.
  assert.match(await text('.player-meta div:last-child'), /^접속 시간: 1[01]초 전$/);
  assert.match(await textContent('#stat-heartbeat'), /^(4|3)s$/);
  await fixture.send({ op: 'remove', name: 'Steve' });
  await poll();
  assert.equal(await textContent('#player-count'), '0명');
  assert.equal(await text('#players-container'), '접속 중인 플레이어가 없습니다');
});

test('the graph starts at the second answer, slides at sixty and scales without traffic', async () => {
  await openPage();
  assert.equal(await textContent('#graph-label'), '데이터 수집 중...');
  assert.equal(await text('#graph-container'), '데이터 수집 중...');
  // A rate lasts one real second, from one tick to the next: poll right after the tick.
  await fixture.send({ op: 'bytes', in: 2048, out: 0 });
  await fixture.send({ op: 'rates', in: 2048, out: 0 });
  await poll();
  await fixture.send({ op: 'rates', in: 0, out: 0 });

  const svgText = () => page.locator('#graph-container svg text').allTextContents();
  assert.equal(await page.locator('#graph-container svg').count(), 1);
  let labels = await svgText();
  assert.deepEqual(labels, ['0 B', '1.0 KB', '2.0 KB', '0 B', '1.0 B', '1.0 B', '최근 2초']);
  assert.equal(await textContent('#graph-label'), '↓ 2.0 KB/s  ↑ 0 B/s');
  const legend = () => page.locator('.legend span').allTextContents();
  assert.deepEqual(await legend(), ['수신 (↓) 2.0 KB/s max', '송신 (↑) 1.0 B/s max']);
  const paths = await page.locator('#graph-container svg path').evaluateAll((nodes) =>
    nodes.map((n) => ({ d: n.getAttribute('d'), fill: n.getAttribute('fill'), stroke: n.getAttribute('stroke') })));
  assert.deepEqual(paths.map((p) => p.d), [
    'M50.0 156.0 L710.0 20.0 L710.0 156.0 L50.0 156.0 Z',
    'M50.0 156.0 L710.0 156.0 L710.0 156.0 L50.0 156.0 Z',
    'M50.0 156.0 L710.0 20.0',
    'M50.0 156.0 L710.0 156.0',
  ]);
  assert.deepEqual(paths.map((p) => p.fill), ['hsl(210, 80%, 55%)', 'hsl(190, 70%, 50%)', 'none', 'none']);
  const grid = await page.locator('#graph-container svg line').evaluateAll((nodes) =>
    nodes.map((n) => [n.getAttribute('y1'), n.getAttribute('x1'), n.getAttribute('x2')].join(' ')));
  assert.deepEqual(grid, ['156 50 710', '88 50 710', '20 50 710']);

  await poll(59);
  assert.equal(await historyLength(), 60);
  labels = await svgText();
  assert.equal(labels[6], '최근 60초');
  assert.equal(labels[2], '2.0 KB', 'the second answer is still in the window');
  assert.equal(await textContent('#graph-label'), '↓ 0 B/s  ↑ 0 B/s');

  await poll();
  labels = await svgText();
  assert.equal(await historyLength(), 60);
  assert.equal(labels[6], '최근 60초');
  assert.deepEqual(labels.slice(0, 3), ['0 B', '1.0 B', '1.0 B'], 'the second answer slid out');
  assert.deepEqual(await legend(), ['수신 (↓) 1.0 B/s max', '송신 (↑) 1.0 B/s max']);
  const line = await page.locator('#graph-container svg path').nth(2).getAttribute('d');
  assert.equal(line.split('L').length, 60);
  assert.ok(line.split(/[ML]/).filter(Boolean).every((p) => p.trim().endsWith(' 156.0')), 'no traffic lies on the bottom');
});

test('number and time formats', async () => {
  await openPage();
  const cases = await page.evaluate(() => {
    const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
    const at = (s) => new Date(Date.now() - s * 1000).toLocaleTimeString('ko-KR', { hour: '2-digit', minute: '2-digit' });
    return {
      bytes: [0, 5, 99, 100, 1023, 1536, 10 * 1024, 1048575, 5 * 1024 ** 3, 150 * 1024 ** 3].map(formatBytes),
      uptime: [0, 59, 60, 3599, 3600, 3660, 7322].map(formatUptime),
      time: ['', ago(0), ago(9), ago(10), ago(59), ago(60), ago(59 * 60), ago(3600)].map(formatTime),
      timeOfDay: at(3600),
      heartbeat: ['', ago(0), ago(1), ago(13), ago(14), ago(15), ago(29), ago(30)].map(formatHeartbeatCountdown),
    };
  });
  assert.deepEqual(cases.bytes, ['0 B', '5.0 B', '99 B', '0.1 KB', '1.0 KB', '1.5 KB', '10 KB', '1.0 MB', '5.0 GB', '150.0 GB']);
  assert.deepEqual(cases.uptime, ['0초', '59초', '1분', '59분', '1시간 0분', '1시간 1분', '2시간 2분']);
  assert.deepEqual(cases.time, ['-', '방금 전', '방금 전', '10초 전', '59초 전', '1분 전', '59분 전', cases.timeOfDay]);
  assert.match(cases.timeOfDay, /\d\d:\d\d/);
  assert.deepEqual(cases.heartbeat, ['-', '14s', '13s', '1s', 'now', '14s', 'now', '14s']);
});

test('player names are text, never markup', async () => {
  const names = ['<img src=x onerror="window.__pwned=1">', 'x', '가나다', 'a&amp;b'];
  for (const name of names) await fixture.send({ op: 'add', name });
  await openPage();
  const shown = await page.locator('.player-card').evaluateAll((cards) => cards.map((c) => ({
    name: c.querySelector('.player-name').textContent,
    avatar: c.querySelector('.avatar').textContent,
    uuid: c.querySelector('.player-meta div').textContent,
  })));
  const byName = Object.fromEntries(shown.map((s) => [s.name, s]));
  assert.deepEqual(Object.keys(byName).sort(), [...names].sort());
  assert.equal(byName['x'].avatar, 'X', 'a one-character name fills the square alone');
  assert.equal(byName['가나다'].avatar, '가나');
  assert.equal(byName['<img src=x onerror="window.__pwned=1">'].avatar, '<I');
  assert.equal(byName['a&amp;b'].avatar, 'A&');
  for (const s of shown) assert.equal(s.uuid, 'UUID: -');
  assert.equal(await page.locator('#players-container img').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await textContent('#player-count'), '4명');
});

test('copy button: hidden without a port, copies the address with one notice', async () => {
  await openPage({ permissions: ['clipboard-read', 'clipboard-write'] });
  assert.equal(await textContent('#stat-port'), '-');
  assert.equal(await textContent('#info-external'), '-');
  assert.equal(await page.locator('#btn-copy-addr').isVisible(), false);

  await fixture.send({ op: 'port', value: 40777 });
  await poll();
  const address = `${PUBLIC_HOST}:40777`;
  assert.equal(await textContent('#info-external'), address);
  // Clicks the button and waits for the notice that click brings (the copy itself is async).
  const copy = async () => {
    await page.evaluate(() => (window.__lastToast = document.querySelector('.toast')));
    await page.locator('#btn-copy-addr').click();
    await until(() => {
      const shown = document.querySelectorAll('.toast');
      return shown.length === 1 && shown[0] !== window.__lastToast;
    });
  };
  await copy();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);
  await copy();
  await page.clock.runFor(1000);
  await copy();
  assert.equal(await textContent('.toast'), `복사되었습니다: ${address}`);
  const style = await page.locator('.toast').evaluate((t) => {
    const s = getComputedStyle(t);
    return { position: s.position, bottom: s.bottom, right: s.right, color: s.color };
  });
  assert.deepEqual(style, { position: 'fixed', bottom: '32px', right: '32px', color: 'rgb(255, 255, 255)' });
  // The notice stays for 2 s; the margins allow for the click itself taking a clock tick.
  await page.clock.runFor(1980);
  assert.equal(await page.locator('.toast').count(), 1, 'the notice stays for 2 s');
  await page.clock.runFor(40);
  assert.equal(await page.locator('.toast').count(), 0);
});

test('copy falls back to a text area when the clipboard refuses', async () => {
  await fixture.send({ op: 'port', value: 40001 });
  await openPage();
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    window.__copied = [];
    const original = document.execCommand.bind(document);
    document.execCommand = (command, ...rest) => {
      window.__copied.push([command, document.querySelector('textarea')?.value]);
      return original(command, ...rest);
    };
  });
  await page.locator('#btn-copy-addr').click();
  await until(() => document.querySelector('.toast') !== null);
  assert.deepEqual(await page.evaluate(() => window.__copied), [['copy', `${PUBLIC_HOST}:40001`]]);
  assert.equal(await page.locator('textarea').count(), 0, 'the text area is removed');
  assert.equal(await textContent('.toast'), `복사되었습니다: ${PUBLIC_HOST}:40001`);
});

test('a stopped client shows as disconnected, figures stay, and a restart brings all back', async () => {
  await fixture.send({ op: 'port', value: 40001 });
  await fixture.send({ op: 'connected', value: true });
  await fixture.send({ op: 'add', name: 'Steve' });
  await fixture.send({ op: 'bytes', in: 5, out: 0 });
  await openPage();
  await poll();
  const figures = async () => Promise.all(['#stat-port', '#stat-players', '#stat-total', '#info-external',
    '#player-count', '#players-container', '#graph-container'].map((s) => text(s)));
  const before = await figures();
  const historyBefore = await historyLength();

  const port = fixture.port;
  await fixture.stop();
  await page.clock.runFor(1000);
  await waitForText('#status-indicator', ' 연결 끊김');
  assert.equal(await textContent('#info-status'), ' 연결 끊김');
  assert.equal(await page.locator('#status-indicator .status-dot.offline').count(), 1);
  assert.deepEqual(await figures(), before);
  assert.equal(await historyLength(), historyBefore, 'a failed poll adds no history');
  assert.equal(await page.locator('#btn-copy-addr').isVisible(), true);

  fixture = await Fixture.start(port);
  await fixture.send({ op: 'port', value: 40002 });
  await fixture.send({ op: 'connected', value: true });
  await poll();
  assert.equal(await textContent('#status-indicator'), ' 연결됨');
  assert.equal(await textContent('#stat-port'), '40002');
  assert.equal(await textContent('#players-container'), '접속 중인 플레이어가 없습니다');
  assert.equal(await historyLength(), historyBefore + 1);
});

test('a client that lost its relay keeps its figures and the heartbeat countdown cycling', async () => {
  await fixture.send({ op: 'port', value: 40001 });
  await fixture.send({ op: 'connected', value: true });
  await fixture.send({ op: 'heartbeat' });
  await openPage({ offset: Date.now() - START });
  await fixture.send({ op: 'connected', value: false });
  await poll();
  assert.equal(await textContent('#status-indicator'), ' 연결 끊김');
  assert.equal(await textContent('#info-status'), ' 연결 끊김');
  assert.equal(await textContent('#stat-port'), '40001');
  assert.equal(await textContent('#info-external'), `${PUBLIC_HOST}:40001`);
  // The countdown runs from the last reply, whatever the answers say about the relay.
  const countdown = await textContent('#stat-heartbeat');
  assert.match(countdown, /^\d+s$/);
  const left = Number(countdown.slice(0, -1));
  await poll(left - 1);
  assert.equal(await textContent('#stat-heartbeat'), '1s');
  await poll();
  assert.equal(await textContent('#stat-heartbeat'), 'now');
  await poll();
  assert.equal(await textContent('#stat-heartbeat'), '14s');
  await poll(14);
  assert.equal(await textContent('#stat-heartbeat'), 'now');
});

test('layout and theme at 390 px and 1280 px', async () => {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await fixture.send({ op: 'port', value: 40001 });
  await fixture.send({ op: 'connected', value: true });
  await fixture.send({ op: 'heartbeat' });
  await fixture.send({ op: 'add', name: 'Steve', uuid: '069a79f4-44e9-4726-a5be-fca90e38aaf5' });
  await fixture.send({ op: 'add', name: 'Alex' });
  await openPage({ offset: Date.now() - START });
  for (let i = 0; i < 4; i++) {
    await fixture.send({ op: 'bytes', in: 300 + 200 * (i % 4), out: 20000 + 9000 * (i % 3) });
    await poll();
  }
  for (const [width, rows] of [[390, 3], [1280, 1]]) {
    await page.setViewportSize({ width, height: 900 });
    const tops = await page.locator('.stat-card').evaluateAll((cards) => cards.map((c) => Math.round(c.getBoundingClientRect().top)));
    assert.equal(tops.length, 6);
    assert.equal(new Set(tops).size, rows, `${width} px: six cards in ${rows} row(s)`);
    const columns = await page.locator('.info-item').evaluateAll((items) => new Set(items.map((i) => Math.round(i.getBoundingClientRect().left))).size);
    assert.equal(columns, width >= 768 ? 2 : 1);
    const theme = await page.evaluate(() => {
      const probe = document.createElement('div');
      document.body.append(probe);
      const resolve = (color) => { probe.style.color = color; return getComputedStyle(probe).color; };
      const card = getComputedStyle(document.querySelector('.glass-card'));
      const result = {
        background: getComputedStyle(document.body).backgroundColor === resolve('hsl(220, 20%, 8%)'),
        text: getComputedStyle(document.body).color === resolve('hsl(210, 10%, 90%)'),
        card: card.backgroundColor === resolve('hsla(220, 20%, 10%, 0.6)'),
        blur: card.backdropFilter,
        radius: card.borderRadius,
        maxWidth: getComputedStyle(document.querySelector('main')).maxWidth,
        fadeIn: ['.stats-grid', 'section:nth-of-type(1)', 'section:nth-of-type(2)', 'section:nth-of-type(3)']
          .map((sel) => {
            const style = getComputedStyle(document.querySelector(sel));
            return [style.animationName, style.animationDuration, style.animationTimingFunction].join(' ');
          }),
      };
      probe.remove();
      return result;
    });
    assert.deepEqual(theme, {
      background: true, text: true, card: true, blur: 'blur(12px)', radius: '16px', maxWidth: '1024px',
      fadeIn: Array(4).fill('fade-in 0.3s ease-out'),
    });
    await page.screenshot({ path: join(SCREENSHOT_DIR, `dashboard-${width}.png`), fullPage: true });
  }
});
