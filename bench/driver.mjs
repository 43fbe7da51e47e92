// Benchmark driver: times each tool call of ONE running server (request line
// written to reply line read) side by side with the sqlite3 shell running the
// statements that the call needs on the same files, and watches the server's
// memory. Started by bench/run.sh, which builds the server and writes the data.
//
// Shell timing: every shell sample is one sqlite3 process, read-only, its
// output sent to /dev/null. For tool calls the median of an empty statement
// ("SELECT 1;" on message_all.db: process start and open), timed next to each
// shell sample of the same case, is subtracted, since the server is already
// running. For startup both sides include one process start, so nothing is
// subtracted there.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// ---------------------------------------------------------------- options

function parseOptions(argv) {
  const o = {
    server: '', root: '', pinyinTable: '', runs: 5, fastRuns: 31, exportRuns: 3, exportBudget: 240, mixed: 10000,
    terms: '会议+明天', seed: 7, cases: null,
  };
  for (let i = 0; i < argv.length; ++i) {
    const a = argv[i];
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--server') o.server = next();
    else if (a === '--root') o.root = next();
    else if (a === '--pinyin-table') o.pinyinTable = next();
    else if (a === '--runs') o.runs = Number(next());
    else if (a === '--fast-runs') o.fastRuns = Number(next());
    else if (a === '--export-runs') o.exportRuns = Number(next());
    else if (a === '--export-budget') o.exportBudget = Number(next());
    else if (a === '--mixed') o.mixed = Number(next());
    else if (a === '--terms') o.terms = next();
    else if (a === '--seed') o.seed = Number(next());
    else if (a === '--cases') o.cases = new RegExp(next());
    else throw new Error(`unknown option ${a}`);
  }
  if (!o.server || !o.root) throw new Error('usage: driver.mjs --server BIN --root DATA_ROOT [--pinyin-table FILE] ' +
    '[--runs N] [--fast-runs N] [--export-runs N] [--export-budget SECONDS] [--mixed N] [--terms A+B] [--seed N] [--cases REGEX]');
  return o;
}

// ---------------------------------------------------------------- helpers

const nowMs = () => Number(process.hrtime.bigint()) / 1e6;
const log = (text) => process.stderr.write(`[bench] ${text}\n`);

function median(values) {
  if (values.length === 0) return NaN;
  const s = [...values].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

function fmtMs(ms) {
  if (!Number.isFinite(ms)) return '—';
  if (ms >= 10000) return `${(ms / 1000).toFixed(1)} s`;
  if (ms >= 1000) return `${(ms / 1000).toFixed(2)} s`;
  if (ms >= 10) return `${ms.toFixed(0)} ms`;
  return `${ms.toFixed(2)} ms`;
}

const sqlText = (s) => `'${s.replace(/'/g, "''")}'`;

function procStatus(pid) {
  const out = {};
  for (const line of fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n')) {
    const m = /^(Vm\w+):\s+(\d+) kB/.exec(line);
    if (m) out[m[1]] = Number(m[2]);
  }
  return out;
}

const mb = (kb) => (kb / 1024).toFixed(1);

// Deterministic choices for the mixed calls.
function rng(seed) {
  let s = BigInt(seed) * 0x2545F4914F6CDD1Dn + 12345n;
  const mask = (1n << 64n) - 1n;
  return () => {
    s = (s + 0x9E3779B97F4A7C15n) & mask;
    let z = s;
    z = ((z ^ (z >> 30n)) * 0xBF58476D1CE4E5B9n) & mask;
    z = ((z ^ (z >> 27n)) * 0x94D049BB133111EBn) & mask;
    return Number((z ^ (z >> 31n)) >> 11n) / 2 ** 53;
  };
}

// ---------------------------------------------------------------- sqlite3 shell

function sqlite(args, input) {
  const r = spawnSync('sqlite3', args, { input, encoding: 'utf8', maxBuffer: 1 << 30 });
  if (r.status !== 0 || r.stderr) throw new Error(`sqlite3 ${args.join(' ')}: ${r.stderr || r.error}`);
  return r.stdout;
}

const devNull = fs.openSync('/dev/null', 'w');

// One timed shell run: a fresh sqlite3 process reading the script from its
// standard input, stopping at the first error, output to /dev/null.
function timeShell(script) {
  const t0 = nowMs();
  const r = spawnSync('sqlite3', ['-bail', '-readonly'], { input: script, stdio: ['pipe', devNull, 'pipe'] });
  const ms = nowMs() - t0;
  const err = r.stderr ? r.stderr.toString() : '';
  if (r.status !== 0 || err) throw new Error(`sqlite3 script failed: ${err || r.error}`);
  return ms;
}

const openDb = (file) => `.open --readonly ${JSON.stringify(file)}\n`;

// ---------------------------------------------------------------- server

class Server {
  constructor(bin, args) {
    this.bin = bin;
    this.args = args;
    this.nextId = 1;
  }

  // Starts the process; resolves with the milliseconds from spawn to the ready line.
  start() {
    return new Promise((resolve, reject) => {
      const t0 = nowMs();
      this.proc = spawn(this.bin, this.args, { stdio: ['pipe', 'pipe', 'pipe'] });
      this.pid = this.proc.pid;
      this.stderrText = '';
      this.chunks = [];
      this.waiter = null;
      let ready = false;
      this.proc.stderr.setEncoding('utf8');
      this.proc.stderr.on('data', (d) => {
        this.stderrText += d;
        if (!ready && this.stderrText.includes('就绪：')) {
          ready = true;
          resolve(nowMs() - t0);
        }
      });
      this.proc.stdout.on('data', (chunk) => this.onStdout(chunk));
      this.proc.on('exit', (code) => {
        this.exited = true;
        if (!ready) reject(new Error(`server exited with ${code} before the ready line:\n${this.stderrText}`));
        if (this.waiter) this.waiter.reject(new Error(`server exited with ${code}:\n${this.stderrText}`));
      });
    });
  }

  onStdout(chunk) {
    let at = chunk.indexOf(10);
    if (at < 0) {
      this.chunks.push(chunk);
      return;
    }
    this.chunks.push(chunk.subarray(0, at));
    const line = Buffer.concat(this.chunks).toString('utf8');
    const rest = chunk.subarray(at + 1);
    this.chunks = rest.length ? [rest] : [];
    const w = this.waiter;
    this.waiter = null;
    if (w) w.resolve({ line, t: nowMs() });
  }

  // Sends one request; resolves with the parsed reply and the milliseconds
  // from writing the request to reading the whole reply line.
  request(method, params) {
    const id = this.nextId++;
    const text = JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n';
    return new Promise((resolve, reject) => {
      this.waiter = { resolve: ({ line, t }) => resolve({ reply: JSON.parse(line), ms: t - t0 }), reject };
      const t0 = nowMs();
      this.proc.stdin.write(text);
    });
  }

  // Sends one request line as it is; resolves with the reply text and the
  // milliseconds from writing the line to reading the whole reply line.
  line(text) {
    return new Promise((resolve, reject) => {
      this.waiter = { resolve: ({ line, t }) => resolve({ reply: line, ms: t - t0 }), reject };
      const t0 = nowMs();
      this.proc.stdin.write(text);
    });
  }

  notify(method, params) {
    this.proc.stdin.write(JSON.stringify({ jsonrpc: '2.0', method, params }) + '\n');
  }

  // A tool call: { ms, ok, unavailable, error, result (parsed JSON on success) }.
  async tool(name, args) {
    const { reply, ms } = await this.request('tools/call', { name, arguments: args });
    if (reply.error) return { ms, ok: false, error: `JSON-RPC ${reply.error.code} ${reply.error.message}` };
    const text = reply.result?.content?.[0]?.text ?? '';
    if (reply.result?.isError) {
      return { ms, ok: false, unavailable: text.includes('暂不可用'), error: text };
    }
    let result = null;
    try {
      result = JSON.parse(text);
    } catch {
      return { ms, ok: false, error: `tool text is not JSON: ${text.slice(0, 80)}` };
    }
    return { ms, ok: true, result };
  }

  stop() {
    return new Promise((resolve) => {
      if (this.exited) return resolve();
      this.proc.on('exit', () => resolve());
      this.proc.stdin.end();
    });
  }
}

async function startServer(opts) {
  const s = new Server(opts.server, ['--config', path.join(opts.root, 'config.json'), '--data-root', opts.root]);
  const ms = await s.start();
  return { server: s, ms };
}

async function handshake(server) {
  await server.request('initialize', {
    protocolVersion: '2024-11-05', capabilities: {}, clientInfo: { name: 'bench', version: '1' },
  });
  server.notify('notifications/initialized', {});
}

// ---------------------------------------------------------------- the data

function pinyinInitials(name, tableFile) {
  const readings = new Map();
  for (const m of fs.readFileSync(tableFile, 'utf8').matchAll(/\{0x([0-9A-Fa-f]+), "([a-z]+)"\}/g)) {
    readings.set(parseInt(m[1], 16), m[2]);
  }
  let out = '';
  for (const ch of name) {
    const r = readings.get(ch.codePointAt(0));
    if (r) out += r[0];
    else if (/[\p{L}\p{N}]/u.test(ch)) out += ch.toLowerCase();
  }
  return out;
}

function findMessageDatabases(dir) {
  const found = [];
  const walk = (d) => {
    let entries = [];
    try {
      entries = fs.readdirSync(d, { withFileTypes: true });
    } catch {
      return;
    }
    for (const e of entries) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if ((e.name.startsWith('message') || e.name.startsWith('biz_message')) && e.name.endsWith('.dec.db') &&
               !e.name.includes('fts') && !e.name.includes('resource')) {
        found.push(p);
      }
    }
  };
  walk(dir);
  return found.sort();
}

function loadData(opts) {
  const db = path.join(opts.root, 'database');
  const d = {
    messageAll: path.join(db, 'message_all.db'),
    chatMeta: path.join(db, 'chat_meta.db'),
    contact: fs.existsSync(path.join(db, 'decrypted', 'contact', 'contact.dec.db'))
      ? path.join(db, 'decrypted', 'contact', 'contact.dec.db')
      : path.join(db, 'decrypted', 'contact.dec.db'),
    decrypted: path.join(db, 'decrypted'),
  };
  const rows = sqlite(['-readonly', '-separator', '\t', d.messageAll],
    'SELECT talker, COUNT(*) FROM message_all GROUP BY talker ORDER BY COUNT(*) DESC;')
    .trim().split('\n').map((l) => l.split('\t')).map(([talker, n]) => ({ talker, count: Number(n) }));
  d.totalMessages = rows.reduce((a, r) => a + r.count, 0);
  d.chats = rows;
  d.largest = rows[0];
  d.largestName = sqlite(['-readonly', d.contact],
    `SELECT nick_name FROM contact WHERE username = ${sqlText(d.largest.talker)};`).trim();
  d.pinyin = opts.pinyinTable && d.largestName ? pinyinInitials(d.largestName, opts.pinyinTable) : '';
  d.rooms = sqlite(['-readonly', d.contact],
    "SELECT nick_name FROM contact WHERE username LIKE '%@chatroom' AND nick_name != '' ORDER BY username;")
    .trim().split('\n').filter(Boolean);
  d.messageDbs = findMessageDatabases(d.decrypted).map((file) => ({
    file,
    tables: sqlite(['-readonly', file], "SELECT name FROM sqlite_master WHERE type='table';").trim().split('\n')
      .filter(Boolean),
  }));
  return d;
}

// ---------------------------------------------------------------- shell scripts

const PAGE_COLUMNS = 'local_id, server_id, local_type, sort_seq, create_time, real_sender_id, status, ' +
  'message_content, media_file, recalled, orig_type, source_table, recall_time, recall_text, alt_content, alt_type';
const CONTACT_SELECT = 'SELECT username, nick_name, remark, alias, description, local_type, verify_flag, flag, ' +
  'delete_flag, is_in_chat_room FROM contact WHERE local_type IN (1, 2, 3, 4, 5, 6, 7);\n';

function startupScript(d) {
  let s = '';
  for (const { file, tables } of d.messageDbs) {
    s += openDb(file) + "SELECT name FROM sqlite_master WHERE type='table';\n";
    for (const t of tables) s += `PRAGMA table_info("${t}");\n`;
    s += 'SELECT rowid, user_name FROM Name2Id;\n';
  }
  s += openDb(d.contact) + CONTACT_SELECT + 'SELECT username, owner, ext_buffer FROM chat_room;\n';
  s += openDb(d.messageAll) + 'SELECT talker, COUNT(*), MAX(create_time) FROM message_all GROUP BY talker;\n';
  return s;
}

function keywordCondition(terms) {
  const like = (t) => `(message_content LIKE ${sqlText(`%${t.replace(/\\/g, '\\\\').replace(/%/g, '\\%')
    .replace(/_/g, '\\_')}%`)} ESCAPE '\\')`;
  return `((${terms.map(like).join(' AND ')}))`;
}

function pageScript(d, talker, page, perPage) {
  const where = `talker = ${sqlText(talker)}`;
  return openDb(d.messageAll) + `SELECT COUNT(*) FROM message_all WHERE ${where};\n` +
    `SELECT ${PAGE_COLUMNS} FROM message_all WHERE ${where} ORDER BY create_time DESC, local_id DESC ` +
    `LIMIT ${perPage} OFFSET ${perPage * (page - 1)};\n`;
}

// get_stats reads the account's rows once and a chat's rows once: the shell
// reads the same columns in one plain pass (and, for the account, the two
// chat_meta lists the server reads too).
function globalStatsScript(d) {
  return openDb(d.chatMeta) + 'SELECT talker FROM chat_block;\nSELECT talker FROM chat_deleted;\n' +
    openDb(d.messageAll) + 'SELECT talker, create_time, local_type FROM message_all;\n';
}

function sessionStatsScript(d, talker) {
  const columns = talker.endsWith('@chatroom') ? 'create_time, talker, message_content, local_type' : 'create_time';
  return openDb(d.messageAll) + `SELECT ${columns} FROM message_all WHERE talker = ${sqlText(talker)};\n`;
}

// ---------------------------------------------------------------- cases

function buildCases(d, opts) {
  const big = d.largest.talker;
  const terms = opts.terms.split('+').map((t) => t.trim()).filter(Boolean);
  const removeExport = (r) => {
    if (r.ok && r.result.file) fs.rmSync(r.result.file, { force: true });
  };
  return [
    {
      name: `search_messages "${opts.terms}", page 1`,
      tool: 'search_messages', args: { keyword: opts.terms },
      shell: openDb(d.messageAll) + `SELECT COUNT(*) FROM message_all WHERE ${keywordCondition(terms)};\n`,
      factor: 1.2, targetText: '≤ 1.2 × one count statement',
    },
    {
      name: 'get_messages largest chat, page 1 (per_page 200)',
      tool: 'get_messages', args: { talker: big, page: 1, per_page: 200 },
      shell: pageScript(d, big, 1, 200), factor: 1.2, targetText: '≤ 1.2 × count + page statements',
    },
    {
      name: 'get_messages largest chat, page 2000 (per_page 200)',
      tool: 'get_messages', args: { talker: big, page: 2000, per_page: 200 },
      shell: pageScript(d, big, 2000, 200), factor: 1.2, targetText: '≤ 1.2 × count + page statements',
    },
    {
      name: 'export_messages largest chat, jsonl',
      tool: 'export_messages', args: { talker: big }, export: true, after: removeExport,
      shell: openDb(d.messageAll) + `SELECT ${PAGE_COLUMNS} FROM message_all WHERE talker = ${sqlText(big)} ` +
        'ORDER BY create_time ASC, local_id ASC;\n',
      factor: 2, targetText: '≤ 2 × ascending read; peak ≤ 64 MB',
    },
    {
      name: 'export_messages largest chat, markdown',
      tool: 'export_messages', args: { talker: big, format: 'markdown' }, export: true, after: removeExport,
      shell: openDb(d.messageAll) + `SELECT ${PAGE_COLUMNS} FROM message_all WHERE talker = ${sqlText(big)} ` +
        'ORDER BY create_time ASC, local_id ASC;\n',
      factor: 2, targetText: '≤ 2 × ascending read; peak ≤ 64 MB',
    },
    {
      name: 'get_stats global',
      tool: 'get_stats', args: {},
      shell: globalStatsScript(d), factor: 1.3, targetText: '≤ 1.3 × one pass over the same columns',
    },
    {
      name: 'get_stats largest chat',
      tool: 'get_stats', args: { talker: big },
      shell: sessionStatsScript(d, big), factor: 1.3, targetText: '≤ 1.3 × one pass over its rows',
    },
    {
      name: `search_group pinyin "${d.pinyin}"`,
      tool: 'search_group', args: { name: d.pinyin },
      shell: openDb(d.messageAll) +
        'SELECT talker, msg_count, last_time, last_type, last_content FROM session_summary;\n' +
        openDb(d.contact) + CONTACT_SELECT,
      factor: 1.2, targetText: '≤ 1.2 × session_summary + contact reads',
    },
  ];
}

// Request lines of 40 MB: the time from writing the line to reading the
// reply, with nothing to set beside it on the shell side.
function hugeLineCases() {
  const pad = 'x'.repeat(40 * 1024 * 1024);
  const ping = (id, params) => JSON.stringify({ jsonrpc: '2.0', id, method: 'ping', ...(params ? { params } : {}) });
  return [
    {
      name: 'ping, 40 MB request line (a string in params)',
      line: () => `${ping(1, { pad })}\n`, expect: '{"id":1,"jsonrpc":"2.0","result":{}}',
      targetText: 'well under 1 s',
    },
    {
      name: 'ping, 40 MB request line (a string id, echoed)',
      line: () => `${ping(pad)}\n`, expect: `{"id":"${pad}","jsonrpc":"2.0","result":{}}`,
      targetText: 'well under 1 s',
    },
  ];
}

async function runLineCase(server, c, opts) {
  const out = { name: c.name, targetText: c.targetText, server: [], shell: [], runs: 0, load: os.loadavg()[0] };
  const text = c.line();
  for (let i = 0; i <= opts.runs; ++i) {
    const r = await server.line(text);
    if (r.reply !== c.expect) {
      out.status = `error: unexpected reply ${r.reply.slice(0, 100)}`;
      return out;
    }
    if (i === 0) continue;  // warm-up
    out.server.push(r.ms);
    out.runs += 1;
    log(`${c.name}: run ${i}: server ${fmtMs(r.ms)}`);
  }
  out.serverMs = median(out.server);
  out.shellMs = NaN;
  out.ratio = NaN;
  out.met = out.serverMs < 1000;
  out.status = 'ok';
  return out;
}

// Runs one case: a warm-up on each side, then server and shell alternately.
async function runCase(server, c, opts, baselineScript, memory) {
  const out = {
    name: c.name, targetText: c.targetText, server: [], shell: [], baseline: [], runs: 0, load: os.loadavg()[0],
  };
  const first = await server.tool(c.tool, c.args);
  if (!first.ok) {
    out.status = first.unavailable ? 'not available' : `error: ${first.error.slice(0, 100)}`;
    log(`${c.name}: ${out.status}`);
    return out;
  }
  out.sample = first.result;
  if (c.after) c.after(first);
  const warmShell = timeShell(c.shell);
  // Calls that take well under a second get more runs: their medians are noisier.
  const runs = c.export ? opts.exportRuns : first.ms + warmShell < 300 ? Math.max(opts.runs, opts.fastRuns) : opts.runs;
  let spent = 0;
  for (let i = 0; i < runs; ++i) {
    if (c.export) {
      memory.note(procStatus(server.pid).VmHWM);
      fs.writeFileSync(`/proc/${server.pid}/clear_refs`, '5');  // restart the peak for this call
    }
    const r = await server.tool(c.tool, c.args);
    if (!r.ok) {
      out.status = `error: ${r.error.slice(0, 100)}`;
      return out;
    }
    if (c.export) {
      const hwm = procStatus(server.pid).VmHWM;
      memory.note(hwm);
      out.peakKb = Math.max(out.peakKb ?? 0, hwm);
      out.sample = r.result;
    }
    if (c.after) c.after(r);
    out.server.push(r.ms);
    out.shell.push(timeShell(c.shell));
    out.baseline.push(timeShell(baselineScript));
    out.runs += 1;
    spent += r.ms + out.shell.at(-1);
    log(`${c.name}: run ${i + 1}: server ${fmtMs(r.ms)}, shell ${fmtMs(out.shell.at(-1))}`);
    if (c.export && spent > opts.exportBudget * 1000) break;
  }
  out.serverMs = median(out.server);
  out.baselineMs = median(out.baseline);
  out.shellMs = median(out.shell) - out.baselineMs;
  out.ratio = out.serverMs / out.shellMs;
  out.met = out.ratio <= c.factor && (out.peakKb === undefined || out.peakKb <= 64 * 1024);
  out.status = 'ok';
  return out;
}

// ---------------------------------------------------------------- mixed calls

function mixedCall(i, pick, d, keywords, smallChats, exportChats) {
  if (i % 1000 === 500) return ['search_messages', { keyword: pick(['会议+明天', '火锅 爬山', '(周末 周六)+加班', 'deadline']) }];
  if (i % 1000 === 999) return ['get_stats', {}];
  if (i % 50 === 25) {
    return ['export_messages', { talker: pick(exportChats), ...(pick([0, 1]) ? { format: 'markdown' } : {}) }];
  }
  const r = pick([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  if (r <= 2) return ['get_messages', { talker: pick(smallChats), page: 1 + Math.floor(pick([0, 1, 2])), per_page: 50 }];
  if (r === 3) return ['get_messages', { talker: d.largest.talker, page: 1 + pick([0, 5, 20, 49]), per_page: 100 }];
  if (r <= 6) return ['search_group', { name: pick(keywords), kind: pick(['group', 'private', 'all']) }];
  if (r === 7) return ['get_stats', { talker: pick(smallChats), start: '2024-06-01', end: '2025-06-30' }];
  if (r === 8) return ['get_messages', { talker: pick(smallChats), start: '2025-01-01', end: '2025-03-31', per_page: 20 }];
  // Error paths: an unknown chat, a bad time, a missing argument.
  return pick([
    ['get_messages', { talker: 'no_such_chat@chatroom' }],
    ['get_messages', { talker: pick(smallChats), start: '2025-13-45' }],
    ['search_group', {}],
  ]);
}

async function runMixed(server, d, opts) {
  const rand = rng(opts.seed);
  const pick = (list) => list[Math.floor(rand() * list.length)];
  const smallChats = d.chats.filter((c) => c.count <= 20000).map((c) => c.talker);
  const exportChats = d.chats.filter((c) => c.count >= 50 && c.count <= 3000).map((c) => c.talker);
  const keywords = [d.pinyin, 'a', '群', '同学', 'xm', 'zhang', '王', 'lily', 'jia', ...d.rooms.slice(0, 20)
    .map((n) => [...n].slice(0, 2).join(''))].filter(Boolean);
  const perTool = {};
  const rss = [];
  const t0 = nowMs();
  for (let i = 0; i < opts.mixed; ++i) {
    const [tool, args] = mixedCall(i, pick, d, keywords, smallChats, exportChats);
    const r = await server.tool(tool, args);
    const k = perTool[tool] ??= { calls: 0, errors: 0, unavailable: 0, ms: 0, texts: new Map() };
    k.calls += 1;
    k.ms += r.ms;
    if (!r.ok) {
      k.errors += 1;
      if (r.unavailable) k.unavailable += 1;
      k.texts.set(r.error, (k.texts.get(r.error) ?? 0) + 1);
    } else if (tool === 'export_messages' && r.result.file) {
      fs.rmSync(r.result.file, { force: true });
    }
    if ((i + 1) % 1000 === 0) {
      const st = procStatus(server.pid);
      rss.push({ calls: i + 1, rssKb: st.VmRSS, hwmKb: st.VmHWM });
      log(`mixed: ${i + 1} calls, VmRSS ${mb(st.VmRSS)} MB, ${((nowMs() - t0) / 1000).toFixed(0)} s`);
    }
  }
  return { perTool, rss, seconds: (nowMs() - t0) / 1000 };
}

// ---------------------------------------------------------------- report

function machineLine() {
  const cpu = /model name\s*:\s*(.*)/.exec(fs.readFileSync('/proc/cpuinfo', 'utf8'))?.[1] ?? 'unknown CPU';
  const memKb = Number(/MemTotal:\s+(\d+)/.exec(fs.readFileSync('/proc/meminfo', 'utf8'))?.[1] ?? 0);
  const version = sqlite(['--version'], '').trim().split(' ')[0];
  return `${os.cpus().length} × ${cpu}, ${(memKb / 1048576).toFixed(1)} GiB memory, sqlite3 ${version}, ` +
    `node ${process.version}, ${os.type()} ${os.release()}`;
}

const loadLine = () => `load average ${os.loadavg().map((x) => x.toFixed(2)).join(', ')}`;

function table(rows) {
  const head = ['case', 'server median', 'shell median', 'server / shell', 'target', 'met?', 'runs'];
  const lines = [`| ${head.join(' | ')} |`, `|${head.map(() => '---').join('|')}|`];
  for (const r of rows) {
    const cells = r.status === 'ok'
      ? [r.name, fmtMs(r.serverMs), fmtMs(r.shellMs), Number.isFinite(r.ratio) ? `${r.ratio.toFixed(2)} ×` : '—', r.targetText,
        r.met ? 'yes' : 'NO', String(r.runs)]
      : [r.name, r.status, '—', '—', r.targetText, '—', '0'];
    lines.push(`| ${cells.join(' | ')} |`);
  }
  return lines.join('\n');
}

// ---------------------------------------------------------------- main

async function main() {
  const opts = parseOptions(process.argv.slice(2));
  const print = (text = '') => process.stdout.write(`${text}\n`);
  print(`# MorvaneMcp benchmark, ${new Date().toISOString()}`);
  print();
  print(`machine: ${machineLine()}`);
  print(`command: ${process.env.BENCH_COMMAND ?? `node ${process.argv.slice(1).join(' ')}`}`);
  print(`at start: ${loadLine()}`);

  log('reading the data');
  const d = loadData(opts);
  print(`data: ${opts.root}: ${d.totalMessages} messages in ${d.chats.length} chats; largest chat ` +
    `${d.largest.talker} "${d.largestName}" with ${d.largest.count} messages; pinyin keyword "${d.pinyin}"`);
  if (d.largest.count < 500000) print(`WARNING: the largest chat holds fewer than 500,000 messages`);

  const baselineScript = openDb(d.messageAll) + 'SELECT 1;\n';
  timeShell(baselineScript);
  print('shell baseline: sqlite3 start, open message_all.db, SELECT 1; timed next to every shell sample of a ' +
    'tool case, its median subtracted from that case\'s shell median; startup compares whole processes on both sides');
  print();

  // Startup: a fresh process per run, against the shell running the startup statements.
  log('startup');
  const startupShell = startupScript(d);
  const startup = {
    name: 'startup to the ready line', targetText: '≤ 1.2 × startup statements', server: [], shell: [], runs: 0,
    load: os.loadavg()[0],
  };
  const wanted = (name) => !opts.cases || opts.cases.test(name);
  if (wanted(startup.name)) timeShell(startupShell);
  for (let i = 0; i <= (wanted(startup.name) ? opts.runs : -1); ++i) {
    const { server, ms } = await startServer(opts);
    await server.stop();
    const sh = timeShell(startupShell);
    if (i === 0) continue;  // warm-up
    startup.server.push(ms);
    startup.shell.push(sh);
    startup.runs += 1;
    log(`startup: run ${i}: server ${fmtMs(ms)}, shell ${fmtMs(sh)}`);
  }
  startup.serverMs = median(startup.server);
  startup.shellMs = median(startup.shell);
  startup.ratio = startup.serverMs / startup.shellMs;
  startup.met = startup.ratio <= 1.2;
  startup.status = 'ok';

  // Everything else on ONE server process.
  const { server, ms: startMs } = await startServer(opts);
  await handshake(server);
  log(`server ${server.pid} ready in ${fmtMs(startMs)}`);
  let overallPeak = 0;
  const memory = { note: (kb) => { overallPeak = Math.max(overallPeak, kb); } };
  memory.note(procStatus(server.pid).VmHWM);
  const afterStart = procStatus(server.pid);

  const rows = startup.runs > 0 ? [startup] : [];
  for (const c of buildCases(d, opts).filter((x) => wanted(x.name))) {
    rows.push(await runCase(server, c, opts, baselineScript, memory));
  }
  for (const c of hugeLineCases().filter((x) => wanted(x.name))) rows.push(await runLineCase(server, c, opts));
  memory.note(procStatus(server.pid).VmHWM);
  const afterCases = procStatus(server.pid);

  let mixed = null;
  const available = rows.every((r) => r.status !== 'not available');
  if (opts.mixed > 0) {
    log(`mixed: ${opts.mixed} calls`);
    const loadBefore = loadLine();
    mixed = await runMixed(server, d, opts);
    mixed.loadBefore = loadBefore;
  }
  memory.note(procStatus(server.pid).VmHWM);
  const atEnd = procStatus(server.pid);
  await server.stop();

  print(table(rows));
  print();
  print('Memory of the server process (from /proc/<pid>/status):');
  print(`- after startup: VmRSS ${mb(afterStart.VmRSS)} MB`);
  for (const r of rows.filter((x) => x.peakKb !== undefined)) {
    print(`- ${r.name}: peak VmHWM during the call ${mb(r.peakKb)} MB (target ≤ 64 MB: ` +
      `${r.peakKb <= 65536 ? 'met' : 'NOT met'}); ${r.sample.messages} messages, ${(r.sample.bytes / 1048576).toFixed(1)} MB file`);
  }
  print(`- after the cases: VmRSS ${mb(afterCases.VmRSS)} MB`);
  print(`- peak of the whole run (VmHWM): ${mb(overallPeak)} MB`);
  if (mixed) {
    const at = (n) => mixed.rss.find((x) => x.calls === n);
    const first = at(1000) ?? mixed.rss[0];
    const last = mixed.rss.at(-1);
    if (first && last) {
      const growth = last.rssKb - first.rssKb;
      print(`- ${opts.mixed} mixed calls in ${mixed.seconds.toFixed(0)} s: VmRSS after ${first.calls} calls ` +
        `${mb(first.rssKb)} MB, after ${last.calls} calls ${mb(last.rssKb)} MB (growth ${mb(growth)} MB; ` +
        `flat = growth ≤ 1 MB: ${growth <= 1024 ? 'met' : 'NOT met'})`);
      print(`- VmRSS every 1000 calls (MB): ${mixed.rss.map((x) => mb(x.rssKb)).join(', ')}`);
      print(`- before the mixed calls: ${mixed.loadBefore}`);
    }
    print('- mixed calls by tool: ' + Object.entries(mixed.perTool).map(([t, k]) =>
      `${t} ${k.calls} (mean ${fmtMs(k.ms / k.calls)}, ${k.errors} error replies` +
      `${k.unavailable ? `, ${k.unavailable} not available` : ''})`).join('; '));
    for (const [t, k] of Object.entries(mixed.perTool)) {
      for (const [text, n] of k.texts) print(`  - ${t} error reply ×${n}: ${text.replace(/\n/g, ' ').slice(0, 120)}`);
    }
  }
  print(`- at the end: VmRSS ${mb(atEnd.VmRSS)} MB, VmHWM ${mb(atEnd.VmHWM)} MB`);
  print();
  print('Samples (ms):');
  for (const r of rows.filter((x) => x.runs > 0)) {
    print(`- ${r.name} (1-minute load ${r.load.toFixed(2)} at its start): ` +
      `server ${r.server.map((x) => x.toFixed(1)).join(', ')}; ` +
      `shell ${r.shell.map((x) => x.toFixed(1)).join(', ')}` +
      (r.baseline?.length ? `; shell baseline ${r.baseline.map((x) => x.toFixed(1)).join(', ')}` : ''));
  }
  print();
  print(`at end: ${loadLine()}`);
  if (!available) print('Some tools were not available: their rows say so.');
}

main().catch((e) => {
  process.stderr.write(`[bench] failed: ${e.stack || e}\n`);
  process.exit(1);
});
