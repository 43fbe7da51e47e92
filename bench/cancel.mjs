// Cancellation figures, run on demand (never in CI): for an export of the
// largest chat, a global get_stats and a search that scans, the time from
// writing notifications/cancelled to reading the reply of the ping sent right
// after it, and the time from closing the server's input to its exit. Each
// call is cancelled (or its input closed) once its first progress notification
// has come, so that it is running. Needs a written history:
//   node bench/cancel.mjs --server build/MorvaneMcp --config bench/data/<size>/config.json [--runs 5]
import { spawn } from 'node:child_process';

const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at >= 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
};
const server = option('--server', 'build/MorvaneMcp');
const config = option('--config', '');
const runs = Number(option('--runs', '5'));
if (!config) throw new Error('--config <path of config.json> is needed');

// One server process, with its output read line by line.
function start() {
  const proc = spawn(server, ['--config', config], { stdio: ['pipe', 'pipe', 'ignore'] });
  let buffer = '';
  const waiting = [];
  const lines = [];
  proc.stdout.setEncoding('utf8').on('data', (d) => {
    buffer += d;
    for (let end; (end = buffer.indexOf('\n')) >= 0;) {
      lines.push(buffer.slice(0, end));
      buffer = buffer.slice(end + 1);
    }
    while (waiting.length && lines.length) waiting.shift()(lines.shift());
  });
  const exited = new Promise((resolve) => proc.on('exit', resolve));
  const next = () => new Promise((resolve) => (lines.length ? resolve(lines.shift()) : waiting.push(resolve)));
  const send = (message) => proc.stdin.write(JSON.stringify(message) + '\n');
  return { proc, next, send, exited };
}

async function call(params) {
  const s = start();
  s.send({ jsonrpc: '2.0', id: 0, method: 'ping' });
  await s.next();
  s.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { ...params, _meta: { progressToken: 1 } } });
  const first = await s.next();
  if (!first.includes('notifications/progress')) throw new Error(`the call ended before it could be cancelled: ${first.slice(0, 80)}`);
  return s;
}

async function main() {
  const s = start();
  s.send({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'get_stats', arguments: {} } });
  const stats = JSON.parse(JSON.parse(await s.next()).result.content[0].text);
  s.send({ jsonrpc: '2.0', id: 2, method: 'tools/call',
           params: { name: 'search_group', arguments: { name: stats.top_sessions[0].name, kind: 'all' } } });
  const talker = JSON.parse(JSON.parse(await s.next()).result.content[0].text).results[0].talker;
  s.proc.stdin.end();
  await s.exited;

  const cases = {
    'export of the largest chat': { name: 'export_messages', arguments: { talker } },
    'global get_stats': { name: 'get_stats', arguments: {} },
    'scanning search': { name: 'search_messages', arguments: { keyword: '无此词甲+无此词乙' } },
  };
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  for (const [label, params] of Object.entries(cases)) {
    const toPing = [];
    const toExit = [];
    for (let i = 0; i < runs; ++i) {
      const c = await call(params);
      let t0 = process.hrtime.bigint();
      c.send({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 1 } });
      c.send({ jsonrpc: '2.0', id: 2, method: 'ping' });
      for (let line; !(line = await c.next()).startsWith('{"id":2,');) {}
      toPing.push(Number(process.hrtime.bigint() - t0) / 1e6);
      c.proc.stdin.end();
      await c.exited;

      const e = await call(params);
      t0 = process.hrtime.bigint();
      e.proc.stdin.end();
      await e.exited;
      toExit.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    console.log(`${label}: cancelled to ping answered ${median(toPing).toFixed(1)} ms, ` +
                `input closed to exit ${median(toExit).toFixed(1)} ms (median of ${runs})`);
  }
}

await main();
