// Search index benchmark: two servers on the same data, one with the index
// turned off (the full scan, as before the index) and one with it on (its
// file in a cache folder of the benchmark). Reports how long the index takes
// to build behind the ready line, the server's peak memory meanwhile, how
// much slower scan calls get while it builds, the index file's size next to
// message_all.db, and then each search case on both servers, alternately.
// Started by bench/search_index.sh.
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
      this.proc = spawn(server, ['--config', this.config, '--data-root', root], { env: this.env });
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

  async search(keyword) {
    const line = JSON.stringify({ jsonrpc: '2.0', id: this.id++, method: 'tools/call',
      params: { name: 'search_messages', arguments: { keyword } } }) + '\n';
    const t0 = nowMs();
    const reply = await new Promise((resolve) => {
      this.waiter = resolve;
      this.proc.stdin.write(line);
    });
    const ms = nowMs() - t0;
    const text = reply.result.content[0].text;
    return { ms, text, total: reply.result.isError ? -1 : JSON.parse(text).total };
  }

  stop() {
    return new Promise((resolve) => {
      this.proc.on('exit', resolve);
      this.proc.stdin.end();
    });
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function main() {
  const store = path.join(root, 'database', 'message_all.db');
  const rows = Number(sqlite(store, 'SELECT COUNT(*) FROM message_all;'));
  const top = Number(sqlite(store, 'SELECT MAX(rowid) FROM message_all;'));
  const config = JSON.parse(fs.readFileSync(path.join(root, 'config.json'), 'utf8'));
  const off = path.join(cache, 'config-index-off.json');
  const on = path.join(cache, 'config-index-on.json');
  fs.writeFileSync(off, JSON.stringify({ ...config, mcp_search_index: false }));
  fs.writeFileSync(on, JSON.stringify({ ...config, mcp_search_index: true }));
  const indexDir = path.join(cache, 'MorvaneMcp', 'search-index');
  fs.rmSync(path.join(cache, 'MorvaneMcp'), { recursive: true, force: true });
  const env = { ...process.env, XDG_CACHE_HOME: cache };

  const print = (t = '') => process.stdout.write(`${t}\n`);
  print(`# Search index benchmark, ${new Date().toISOString()}`);
  print(`command: ${process.env.BENCH_COMMAND}`);
  print(`machine: ${os.cpus().length} × ${os.cpus()[0].model}, load at start ${os.loadavg().map((x) => x.toFixed(2)).join(', ')}`);
  print(`data: ${root}: ${rows} messages, message_all.db ${mb(fs.statSync(store).size)}`);
  print();

  const scan = new Server(off, env);
  await scan.start();
  const indexed = new Server(on, env);
  const startMs = await indexed.start();
  const t0 = nowMs();
  const probe = '会议+明天';

  // While the index builds: the same scan call on both servers, alternately.
  const during = { scan: [], building: [] };
  let built = null;
  let fileName = null;
  let peak = 0;
  while (built === null) {
    const a = await scan.search(probe);
    const b = await indexed.search(probe);
    during.scan.push(a.ms);
    during.building.push(b.ms);
    peak = Math.max(peak, status(indexed.pid).VmHWM);
    await sleep(1000);
    if (!fileName && fs.existsSync(indexDir)) fileName = fs.readdirSync(indexDir).find((f) => f.endsWith('.db'));
    if (fileName) {
      const covered = Number(sqlite(path.join(indexDir, fileName), 'SELECT COALESCE(MAX(last_rowid), 0) FROM chunks;'));
      if (covered >= top) built = nowMs() - t0;
    }
    if (nowMs() - t0 > 900000) throw new Error('the index did not finish in 15 minutes');
  }
  peak = Math.max(peak, status(indexed.pid).VmHWM);
  const sizeOf = (f) => (fs.existsSync(f) ? fs.statSync(f).size : 0);
  const indexFile = path.join(indexDir, fileName);
  const indexBytes = sizeOf(indexFile) + sizeOf(`${indexFile}-wal`);
  log(`index built in ${fmt(built)}`);

  print('| what | value |');
  print('|---|---|');
  print(`| server start to ready line (index on) | ${fmt(startMs)} |`);
  print(`| index build, from the ready line until it covers every row | ${fmt(built)} |`);
  print(`| index file (with its -wal) / message_all.db | ${mb(indexBytes)} / ${mb(fs.statSync(store).size)} = ${(indexBytes / fs.statSync(store).size).toFixed(2)} |`);
  print(`| peak memory of the server while building (VmHWM) | ${mb(peak)} |`);
  print(`| "${probe}" while building: index-on server / scan server (medians of ${during.scan.length}) | ${fmt(median(during.building))} / ${fmt(median(during.scan))} = ${(median(during.building) / median(during.scan)).toFixed(2)} × |`);
  print();

  await sleep(2000);
  const cases = [
    ['rare, AND of two common words', '会议+明天'],
    ['rare Latin word', 'xiaoyu'],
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
    print(`| ${name} | \`${keyword}\` | ${total} | ${(100 * total / rows).toFixed(2)} % | ${fmt(median(b))} | ${fmt(median(a))} | ${(median(b) / median(a)).toFixed(2)} | ${same ? 'yes' : 'NO'} |`);
  }
  print();
  print(`runs: a warm-up, then ${runs} alternate calls per server; medians. Load at end ${os.loadavg().map((x) => x.toFixed(2)).join(', ')}.`);
  await scan.stop();
  await indexed.stop();
}

main().catch((e) => {
  process.stderr.write(`[bench] failed: ${e.stack || e}\n`);
  process.exit(1);
});
