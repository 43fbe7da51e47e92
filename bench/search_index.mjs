// Search index benchmark: two servers on the same data, one with the index
// turned off (the full scan, as before the index) and one with it on (its
// file in a cache folder of the benchmark). Reports how long the index takes
// to build behind the ready line on an idle server and under a client that
// searches again half a second after each reply, the server's peak memory
// meanwhile, how much slower calls get while it builds, the index file's size
// next to message_all.db, the first search after a restart, how long after an
// append of 1,000 rows and after one row rewritten in place searches come from
// the index again (and that every reply meanwhile is the scan's), and then each
// search case on both servers, alternately. The store changes happen on a copy
// of the data root in the cache folder. Started by bench/search_index.sh.
// With --live SECONDS (and --wal), only a live store is timed: see timeLive;
// with --scoped, only the calls within a chat or a sender: see timeScoped.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const server = opt('--server');
const root = opt('--root');
const cache = opt('--cache');
const runs = Number(opt('--runs', '5'));
let rootOverride = null;  // the copy of the data root the servers read
const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const log = (t) => process.stderr.write(`[bench] ${t}\n`);
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (ms) => (ms >= 1000 ? `${(ms / 1000).toFixed(2)} s` : `${ms.toFixed(1)} ms`);
const mb = (bytes) => `${(bytes / 1048576).toFixed(0)} MB`;

function status(pid) {
  const out = {};
  for (const line of fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
    const m = /^(Vm\w+):\s+(\d+) kB/.exec(line);
    if (m) out[m[1]] = Number(m[2]) * 1024;
  }
  return out;
}

function sqlite(file, sql) {
  const r = spawnSync('sqlite3', ['-readonly', file, sql], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : '';
}

class Server {
  constructor(config, env) {
    this.config = config;
    this.env = env;
    this.id = 1;
  }

  start() {
    return new Promise((resolve, reject) => {
      const t0 = nowMs();
      this.proc = spawn(server, ['--config', this.config, '--data-root', rootOverride ?? root], { env: this.env });
      this.pid = this.proc.pid;
      let err = '';
      let ready = false;
      this.buf = [];
      this.proc.stderr.on('data', (d) => {
        err += d;
        if (!ready && err.includes('就绪：')) {
          ready = true;
          resolve(nowMs() - t0);
        }
      });
      this.proc.stdout.on('data', (chunk) => {
        this.buf.push(chunk);
        const all = Buffer.concat(this.buf);
        const at = all.indexOf(10);
        if (at < 0) return;
        this.buf = [all.subarray(at + 1)];
        const w = this.waiter;
        this.waiter = null;
        w(JSON.parse(all.subarray(0, at).toString('utf8')));
      });
      this.proc.on('exit', (code) => { if (!ready) reject(new Error(`exit ${code}: ${err}`)); });
    });
  }

  search(keyword) {
    return this.call('search_messages', { keyword });
  }

  async call(name, args) {
    const line = JSON.stringify({ jsonrpc: '2.0', id: this.id++, method: 'tools/call',
      params: { name, arguments: args } }) + '\n';
    const t0 = nowMs();
    const reply = await new Promise((resolve) => {
      this.waiter = resolve;
      this.proc.stdin.write(line);
    });
    const ms = nowMs() - t0;
    const text = reply.result.content[0].text;
    return { ms, text, total: reply.result.isError ? -1 : JSON.parse(text).total ?? JSON.parse(text).returned };
  }

  stop() {
    return new Promise((resolve) => {
      this.proc.on('exit', resolve);
      this.proc.stdin.end();
    });
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Whether the index file covers every row of the store and holds the stamp
// with which it last matched (the builder writes it when it has checked all).
function indexDone(indexDir, top) {
  if (!fs.existsSync(indexDir)) return false;
  const name = fs.readdirSync(indexDir).find((f) => f.endsWith('.db'));
  if (!name) return false;
  const file = path.join(indexDir, name);
  const covered = Number(sqlite(file, 'SELECT COALESCE(MAX(last_rowid), 0) FROM chunks;'));
  const proof = Number(sqlite(file, "SELECT COUNT(*) FROM meta WHERE key = 'proof';"));
  return covered >= top && proof === 1;
}

// Each search case on both servers, alternately, after a warm-up: medians.
async function timeCases(scan, indexed, rows, print) {
  const cases = [
    ['rare, AND of two common words', '会议+明天'],
    ['rare Latin word', 'xiaoyu'],
    ['rare two-character term', '上海'],
    ['two-character term under 1 %', '攻略'],
    ['two-character Chinese term', '项目'],
    ['two-character Chinese term', '火锅'],
    ['OR of two two-character terms', '火锅 爬山'],
    ['OR with parentheses and AND', '(周末 周六)+加班'],
    ['Latin word, mixed case', 'DeadLine'],
    ['broad one-character term', '好'],
    ['broad Latin letter', 'a'],
  ];
  print(`| case | keyword | hits | hits / rows | index on | scan | on / scan | same reply? |`);
  print('|---|---|---|---|---|---|---|---|');
  for (const [name, keyword] of cases) {
    const a = [];
    const b = [];
    let same = true;
    let total = 0;
    for (let i = 0; i <= runs; ++i) {
      const s = await scan.search(keyword);
      const x = await indexed.search(keyword);
      same = same && s.text === x.text;
      total = s.total;
      if (i === 0) continue;  // warm-up
      a.push(s.ms);
      b.push(x.ms);
    }
    log(`${keyword}: index ${fmt(median(b))}, scan ${fmt(median(a))}`);
    print(`| ${name} | \`${keyword}\` | ${total} | ${(100 * total / rows).toFixed(2)} % | ${fmt(median(b))} | ${fmt(median(a))} | ${(median(b) / median(a)).toFixed(3)} | ${same ? 'yes' : 'NO'} |`);
  }
  print();
  print(`runs: a warm-up, then ${runs} alternate calls per server; medians. Load at end ${os.loadavg().map((x) => x.toFixed(2)).join(', ')}.`);
}

// The ms of one sqlite3 shell process running `sql` read-only on `file`, its
// output thrown away.
function shellMs(file, sql) {
  const t0 = nowMs();
  spawnSync('sqlite3', ['-readonly', file, sql], { stdio: ['ignore', 'ignore', 'ignore'] });
  return nowMs() - t0;
}

// Searches within the largest chat and one of its members, and a window of
// 10 + 10 messages around a moment of that chat: the index-on server, the
// scan server, and the sqlite3 shell running the statements the call needs
// on the same file (minus the median of an empty statement, for the process
// start and open).
async function timeScoped(scan, indexed, store, print) {
  const [talker, size] = sqlite(store, 'SELECT talker, COUNT(*) FROM message_all GROUP BY talker ORDER BY 2 DESC LIMIT 1;').split('|');
  const q = (text) => `'${text.replaceAll("'", "''")}'`;
  const sender = sqlite(store, `SELECT substr(message_content, 1, instr(message_content, ':') - 1) FROM message_all WHERE talker = ${q(talker)} AND instr(message_content, ':' || char(10)) > 1 LIMIT 1 OFFSET 1000;`);
  const middle = Number(sqlite(store, `SELECT create_time FROM message_all WHERE talker = ${q(talker)} ORDER BY create_time LIMIT 1 OFFSET ${Math.floor(Number(size) / 2)};`));
  const around = new Date(middle * 1000).toISOString().slice(0, 19).replace('T', ' ');
  const columns = 'talker, local_id, create_time, local_type, message_content';
  const page = (where) => `SELECT COUNT(*) FROM message_all WHERE ${where}; SELECT ${columns} FROM message_all WHERE ${where} ORDER BY create_time DESC, local_id DESC LIMIT 50;`;
  const like = (k) => `message_content LIKE ${q(`%${k}%`)}`;
  const inChat = `talker = ${q(talker)}`;
  const bySender = `message_content LIKE ${q(`${sender}:%`)}`;
  const cases = [
    [`rare word, largest chat`, 'search_messages', { keyword: 'xiaoyu', talker }, page(`${inChat} AND ${like('xiaoyu')}`)],
    [`two-character term, largest chat`, 'search_messages', { keyword: '项目', talker }, page(`${inChat} AND ${like('项目')}`)],
    [`AND of two words, largest chat`, 'search_messages', { keyword: '会议+明天', talker }, page(`${inChat} AND ${like('会议')} AND ${like('明天')}`)],
    [`two-character term, one sender`, 'search_messages', { keyword: '项目', sender }, page(`${bySender} AND ${like('项目')}`)],
    [`every text of one sender in the largest chat`, 'search_messages', { talker, sender, kinds: ['text'] }, page(`${inChat} AND ${bySender} AND local_type = 1`)],
    [`window of 10 + 10, largest chat`, 'get_messages', { talker, around, before: 10, after: 10 },
      `SELECT * FROM message_all WHERE ${inChat} AND create_time < ${middle} ORDER BY create_time DESC, local_id DESC LIMIT 11; ` +
      `SELECT * FROM message_all WHERE ${inChat} AND create_time = ${middle} ORDER BY create_time, local_id LIMIT 501; ` +
      `SELECT * FROM message_all WHERE ${inChat} AND create_time > ${middle} ORDER BY create_time, local_id LIMIT 11;`],
  ];
  print(`Scoped calls: the largest chat \`${talker}\` (${size} messages), its member \`${sender}\`, the window around ${around}.`);
  print();
  print('| case | hits | index on | scan server | sqlite3 shell | on / shell | same reply? |');
  print('|---|---|---|---|---|---|---|');
  for (const [name, tool, callArgs, sql] of cases) {
    const on = [];
    const off = [];
    const shell = [];
    const empty = [];
    let same = true;
    let total = 0;
    for (let i = 0; i <= runs; ++i) {
      const x = await indexed.call(tool, callArgs);
      const y = await scan.call(tool, callArgs);
      same = same && x.text === y.text;
      total = x.total;
      const sh = shellMs(store, sql);
      const e = shellMs(store, 'SELECT 1;');
      if (i === 0) continue;  // warm-up
      on.push(x.ms);
      off.push(y.ms);
      shell.push(sh);
      empty.push(e);
    }
    const shellNet = Math.max(median(shell) - median(empty), 0.1);
    log(`${name}: index ${fmt(median(on))}, scan ${fmt(median(off))}, shell ${fmt(shellNet)}`);
    print(`| ${name} | ${total} | ${fmt(median(on))} | ${fmt(median(off))} | ${fmt(shellNet)} | ${(median(on) / shellNet).toFixed(3)} | ${same ? 'yes' : 'NO'} |`);
  }
  print();
  print(`runs: a warm-up, then ${runs} calls per side in turn; medians. Load at end ${os.loadavg().map((x) => x.toFixed(2)).join(', ')}.`);
}

// A live store: a writer standing in for the desktop application keeps one
// connection open and commits 3 new messages every 2 s (every fifth commit
// also rewrites a recent row in place, as a recall does), while a client
// searches once a second on the index-on server (and, before the writes,
// alternately on the scan server). Times and failed replies before, during
// and after the writes.
async function timeLive(scan, indexed, store, seconds, print) {
  const keywords = ['xiaoyu', '项目', '会议+明天'];
  const phases = [];
  let writer = null;
  let commits = 0;
  let writerTimer = null;
  const startWriter = () => {
    writer = spawn('sqlite3', [store], { stdio: ['pipe', 'ignore', 'pipe'] });
    writer.stdin.write('.timeout 10000\n');
    writerTimer = setInterval(() => {
      commits += 1;
      let sql = 'BEGIN; INSERT INTO message_all SELECT * FROM message_all WHERE rowid > (SELECT MAX(rowid) - 3 FROM message_all); ';
      if (commits % 5 === 0) {
        sql += "UPDATE message_all SET message_content = '撤回了一条消息' WHERE rowid = (SELECT MAX(rowid) - 7 FROM message_all); ";
      }
      writer.stdin.write(`${sql}COMMIT;\n`);
    }, 2000);
  };
  const stopWriter = () => new Promise((resolve) => {
    clearInterval(writerTimer);
    writer.on('exit', resolve);
    writer.stdin.end();
  });
  // The scan server is asked only before the writes: in rollback-journal
  // mode its long reads would hold the writer back.
  const phase = async (name, count, withScan) => {
    const on = [];
    const off = [];
    let failed = 0;
    for (let i = 0; i < count; ++i) {
      const t0 = nowMs();
      const keyword = keywords[i % keywords.length];
      const x = await indexed.search(keyword);
      if (withScan) off.push((await scan.search(keyword)).ms);
      on.push(x.ms);
      if (x.total < 0) {
        failed += 1;
        log(`${name}: failed reply ${x.text}`);
      }
      const wait = 1000 - (nowMs() - t0);
      if (wait > 0) await sleep(wait);
    }
    phases.push({ name, on, off, failed });
    log(`${name}: index on median ${fmt(median(on))}, max ${fmt(Math.max(...on))}`);
  };
  const journal = sqlite(store, 'PRAGMA journal_mode;');
  await phase('before the writes', 15, true);
  startWriter();
  await phase('during the writes', seconds, false);
  await stopWriter();
  await phase('after the writes', 15, false);
  print(`Live store (${journal} journal): ${commits} commits of 3 messages every 2 s, keywords ${keywords.map((k) => `\`${k}\``).join(', ')} in turn, once a second.`);
  print();
  const scanMedian = median(phases[0].off);
  print(`The scan server (index off), asked alternately before the writes: median ${fmt(scanMedian)}.`);
  print();
  print('| phase | searches | index on: median | index on: max | median / scan median | max / scan median | failed replies |');
  print('|---|---|---|---|---|---|---|');
  for (const p of phases) {
    print(`| ${p.name} | ${p.on.length} | ${fmt(median(p.on))} | ${fmt(Math.max(...p.on))} | ${(median(p.on) / scanMedian).toFixed(3)} | ${(Math.max(...p.on) / scanMedian).toFixed(3)} | ${p.failed} |`);
  }
  print();
}

async function main() {
  const source = root;
  const copy = path.join(cache, 'root');
  // --cases-only: the copy and the index of the last run stay, and only the search cases are timed.
  const casesOnly = args.includes('--cases-only') && fs.existsSync(path.join(copy, 'database', 'message_all.db'));
  if (!casesOnly) {
    fs.rmSync(copy, { recursive: true, force: true });
    // The files themselves, never links to them: the copy is written to, and
    // a history linked in from elsewhere (shared between checkouts) stays as it is.
    fs.cpSync(source, copy, { recursive: true, dereference: true });
  }
  const dataRoot = copy;
  const store = path.join(dataRoot, 'database', 'message_all.db');
  const rows = Number(sqlite(store, 'SELECT COUNT(*) FROM message_all;'));
  let top = Number(sqlite(store, 'SELECT MAX(rowid) FROM message_all;'));
  const config = JSON.parse(fs.readFileSync(path.join(dataRoot, 'config.json'), 'utf8'));
  const off = path.join(cache, 'config-index-off.json');
  const on = path.join(cache, 'config-index-on.json');
  fs.writeFileSync(off, JSON.stringify({ ...config, mcp_search_index: false }));
  fs.writeFileSync(on, JSON.stringify({ ...config, mcp_search_index: true }));
  const indexDir = path.join(cache, 'MorvaneMcp', 'search-index');
  const dropIndex = () => fs.rmSync(path.join(cache, 'MorvaneMcp'), { recursive: true, force: true });
  if (!casesOnly) dropIndex();
  const env = { ...process.env, XDG_CACHE_HOME: cache };
  rootOverride = dataRoot;

  const print = (t = '') => process.stdout.write(`${t}\n`);
  print(`# Search index benchmark, ${new Date().toISOString()}`);
  print(`command: ${process.env.BENCH_COMMAND}`);
  print(`machine: ${os.cpus().length} × ${os.cpus()[0].model}, load at start ${os.loadavg().map((x) => x.toFixed(2)).join(', ')}`);
  print(`data: a copy of ${source}: ${rows} messages, message_all.db ${mb(fs.statSync(store).size)}`);
  print();

  if (args.includes('--scoped')) {
    const scan = new Server(off, env);
    await scan.start();
    const indexed = new Server(on, env);
    await indexed.start();
    while (!indexDone(indexDir, top)) await sleep(250);
    await timeScoped(scan, indexed, store, print);
    await scan.stop();
    await indexed.stop();
    return;
  }

  const live = opt('--live');
  if (live) {
    if (args.includes('--wal')) spawnSync('sqlite3', [store, 'PRAGMA journal_mode = WAL;']);
    const scanLive = new Server(off, env);
    await scanLive.start();
    const indexed = new Server(on, env);
    await indexed.start();
    while (!indexDone(indexDir, top)) await sleep(250);
    await timeLive(scanLive, indexed, store, Number(live), print);
    await scanLive.stop();
    await indexed.stop();
    return;
  }

  const scan = new Server(off, env);
  await scan.start();
  const probe = '会议+明天';
  if (casesOnly) {
    const indexed = new Server(on, env);
    await indexed.start();
    while (!indexDone(indexDir, top)) await sleep(250);
    await timeCases(scan, indexed, rows, print);
    print(`Peak memory of the index-on server after the search cases (VmHWM): ${mb(status(indexed.pid).VmHWM)}.`);
    await scan.stop();
    await indexed.stop();
    return;
  }

  // An idle server: no calls until the index is done.
  let indexed = new Server(on, env);
  await indexed.start();
  let t0 = nowMs();
  while (!indexDone(indexDir, top)) {
    await sleep(250);
    if (nowMs() - t0 > 900000) throw new Error('the index did not finish in 15 minutes');
  }
  const idleBuild = nowMs() - t0;
  await indexed.stop();
  log(`idle build ${fmt(idleBuild)}`);

  // A client that searches again half a second after each reply. The scan
  // server's time for the same call, measured just before, tells a reply
  // that came from the index (under a fifth of it) and how much slower the
  // calls are while the index builds.
  const before = [];
  for (let i = 0; i < 3; ++i) before.push((await scan.search(probe)).ms);
  const scanMs = median(before);
  dropIndex();
  indexed = new Server(on, env);
  const startMs = await indexed.start();
  t0 = nowMs();
  const during = { scan: [scanMs], building: [] };
  let built = null;
  let peak = 0;
  while (built === null) {
    const b = await indexed.search(probe);
    peak = Math.max(peak, status(indexed.pid).VmHWM);
    if (b.ms < scanMs * 0.2) {
      built = nowMs() - t0;
      break;
    }
    during.building.push(b.ms);
    await sleep(500);
    if (nowMs() - t0 > 900000) throw new Error('the index was not used within 15 minutes');
  }
  const last = await scan.search(probe);
  const check = await indexed.search(probe);
  if (last.text !== check.text) throw new Error('the reply from the index differs from the scan');
  // The same client on until the index is done, as the idle build is timed.
  while (!indexDone(indexDir, top)) {
    await indexed.search(probe);
    await sleep(500);
  }
  const builtDone = nowMs() - t0;
  peak = Math.max(peak, status(indexed.pid).VmHWM);
  const sizeOf = (f) => (fs.existsSync(f) ? fs.statSync(f).size : 0);
  const fileName = fs.readdirSync(indexDir).find((f) => f.endsWith('.db'));
  const indexFile = path.join(indexDir, fileName);
  const indexBytes = sizeOf(indexFile) + sizeOf(`${indexFile}-wal`);
  log(`index used after ${fmt(built)} under a stream of calls`);

  // A restart on the unchanged store: the first search.
  await indexed.stop();
  indexed = new Server(on, env);
  await indexed.start();
  const firstAfterRestart = await indexed.search(probe);
  const scanOnce = await scan.search(probe);
  if (firstAfterRestart.text !== scanOnce.text) throw new Error('the first reply after a restart differs from the scan');

  // Store changes while both servers run: exact at once; how long until the
  // index answers again, and what the calls cost meanwhile.
  const changes = [
    ['1,000 rows appended', `INSERT INTO message_all SELECT * FROM message_all WHERE rowid > ${top - 999}; ` +
      `UPDATE message_all SET message_content = 'bench追加 ' || message_content WHERE rowid = (SELECT MAX(rowid) FROM message_all);`, 'bench追加'],
    ['one row rewritten in place', `UPDATE message_all SET message_content = 'bench改写' WHERE rowid = ${Math.floor(top / 2)};`, 'bench改写'],
  ];
  const afterChange = [];
  for (const [name, sql, token] of changes) {
    // The scan server's reply, measured before the change, is the yardstick.
    const reference = await scan.search(probe);
    const r = spawnSync('sqlite3', [store, sql], { encoding: 'utf8' });
    if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
    const changedAt = nowMs();
    // The first call after the change, then the client alone, searching 0.2 s
    // after each reply until a reply comes from the index.
    const i1 = await indexed.search(token);
    const costs = [];
    const texts = new Set();
    let back = null;
    let reply = null;
    for (;;) {
      reply = await indexed.search(probe);
      texts.add(reply.text);
      if (reply.ms < reference.ms * 0.2) {
        back = nowMs() - changedAt;
        break;
      }
      costs.push(reply.ms / reference.ms);
      await sleep(200);
      if (nowMs() - changedAt > 600000) throw new Error(`after "${name}" the index was not used within 10 minutes`);
    }
    top = Number(sqlite(store, 'SELECT MAX(rowid) FROM message_all;'));
    const s1 = await scan.search(token);
    if (s1.text !== i1.text || s1.total < 1) throw new Error(`after "${name}" the reply differs from the scan`);
    const scanned = await scan.search(probe);
    if (texts.size !== 1 || !texts.has(scanned.text)) throw new Error(`after "${name}" a reply differs from the scan`);
    afterChange.push({ name, back, costs, exact: s1.total });
    log(`${name}: index again after ${fmt(back)}`);
  }

  print('| what | value |');
  print('|---|---|');
  print(`| server start to ready line (index on) | ${fmt(startMs)} |`);
  print(`| index build on an idle server, until it covers every row and has checked it | ${fmt(idleBuild)} |`);
  print(`| index done under a client that searches 0.5 s after each reply / on an idle server | ${fmt(builtDone)} / ${fmt(idleBuild)} = ${(builtDone / idleBuild).toFixed(2)} × |`);
  print(`| first reply from the index under that client, from the ready line | ${fmt(built)} |`);
  print(`| index file (with its -wal) / message_all.db | ${mb(indexBytes)} / ${mb(fs.statSync(store).size)} = ${(indexBytes / fs.statSync(store).size).toFixed(2)} |`);
  print(`| peak memory of the server while building (VmHWM) | ${mb(peak)} |`);
  if (during.building.length) {
    print(`| "${probe}" while building: index-on server (median of ${during.building.length}) / scan server (median of 3 just before) | ${fmt(median(during.building))} / ${fmt(scanMs)} = ${(median(during.building) / scanMs).toFixed(2)} × |`);
  }
  print(`| first "${probe}" after a restart on the unchanged store: index-on / scan | ${fmt(firstAfterRestart.ms)} / ${fmt(scanOnce.ms)} = ${(firstAfterRestart.ms / scanOnce.ms).toFixed(3)} × |`);
  for (const c of afterChange) {
    const worst = c.costs.length ? Math.max(...c.costs).toFixed(2) : '-';
    const med = c.costs.length ? median(c.costs).toFixed(2) : '-';
    print(`| ${c.name}: replies the scan's from the first call (new text found ${c.exact} ×); index used again after | ${fmt(c.back)}; calls meanwhile ${med} × the scan (median of ${c.costs.length}, worst ${worst} ×) |`);
  }
  print();

  await sleep(2000);
  await timeCases(scan, indexed, rows, print);
  print(`Peak memory of the index-on server after the search cases (VmHWM): ${mb(status(indexed.pid).VmHWM)}.`);
  await scan.stop();
  await indexed.stop();
}

main().catch((e) => {
  process.stderr.write(`[bench] failed: ${e.stack || e}\n`);
  process.exit(1);
});
