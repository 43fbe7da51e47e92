// Checks that every example of the user guide (docs/MCP.md) is what the built
// server produces from a freshly written demo history (the one ./run.sh serves).
//
// An example is a fenced block right after a marker line
//   <!-- example NAME KIND -->
// Blocks with the same NAME belong together. KIND is one of:
//   call     the params of a tools/call request: {"name": ..., "arguments": {...}}
//   text     the text of the successful tool result
//   error    the text of the failed tool result (isError true), exactly
//   file     the content of the export file named by the result's "file" member
//   request  JSON-RPC lines sent as they are, one per line
//   reply    the lines the server answers to them
//   command  a command line starting with MorvaneMcp, run with empty input
//   stdout, stderr   what that command writes
//   client   a client's "mcpServers" entry; a Linux one is started and initialised
// Expected texts (text, file, reply, stdout, stderr) may leave lines out: a line
// holding only "..." stands for any number of lines. Paths are shown under
// /home/user/MorvaneMcp (the folder that holds demo/ and build/). The local
// time of an export (the stamp in its file name, the export time in a Markdown
// header) must be the time of the call; the guide may show any such time.
// The server runs with TZ=UTC, so the hourly statistics count UTC hours.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  makeHistory, runServer, runServerAfterReady, tempDir, toolCall, toolResult,
} from '../support/server_pipe.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const server = process.env.MORVANE_SERVER;
const makeHistoryPath = process.env.MORVANE_MAKE_HISTORY;
const shownBase = '/home/user/MorvaneMcp';
const env = { ...process.env, TZ: 'UTC' };

// The guide's examples, in the order they appear: [{ name, blocks: { kind: text } }].
function readExamples(markdown) {
  const marker = /^<!-- example (\S+) (\S+) -->$/gm;
  const block = /^<!-- example (\S+) (\S+) -->\n```[^\n]*\n([\s\S]*?)\n?```$/gm;
  const examples = new Map();
  let found = 0;
  for (const [, name, kind, body] of markdown.matchAll(block)) {
    if (!examples.has(name)) examples.set(name, { name, blocks: {} });
    const blocks = examples.get(name).blocks;
    assert.ok(!(kind in blocks), `example ${name} has two ${kind} blocks`);
    blocks[kind] = body;
    found += 1;
  }
  assert.equal(found, [...markdown.matchAll(marker)].length, 'every example marker is followed by a fenced block');
  return [...examples.values()];
}

// The arguments that ./run.sh gives make_history for the demo.
function demoArguments() {
  const runSh = fs.readFileSync(path.join(repo, 'run.sh'), 'utf8');
  const m = runSh.match(/make_history" "\$demo" ([^>\n]*?)\s*>&2/);
  assert.ok(m, 'run.sh writes the demo with make_history');
  return m[1].trim().split(/\s+/);
}

// Expected text against actual text: equal, except that a line of only "..."
// in `expected` stands for any number of lines of `actual`.
function matchExcerpt(actual, expected, what) {
  const lines = actual.split('\n');
  const parts = [[]];
  for (const line of expected.split('\n')) {
    if (line.trim() === '...') parts.push([]);
    else parts.at(-1).push(line);
  }
  const fits = (at, part) => part.every((l, i) => lines[at + i] === l);
  const report = () => `${what}: the server's output does not match the guide; the output is:\n${actual}`;
  if (parts.length === 1) {
    assert.equal(actual, expected, report());
    return;
  }
  const [first, ...rest] = parts;
  const last = rest.pop();
  assert.ok(fits(0, first), report());
  let at = first.length;
  for (const part of rest) {
    while (at + part.length <= lines.length && !fits(at, part)) at += 1;
    assert.ok(at + part.length <= lines.length, report());
    at += part.length;
  }
  const tail = lines.length - last.length;
  assert.ok(tail >= at && fits(tail, last), report());
}

// The export's local time appears in file names (…_20260101_093000.md) and in
// the Markdown header (- 导出时间：2026-01-01 09:30:00). Each such time in
// `actual` must lie within [from, to]; it is then replaced by the time that the
// guide shows at the same place, so that the comparison can be exact.
const stampForms = [
  { re: /_(\d{4})(\d\d)(\d\d)_(\d\d)(\d\d)(\d\d)\.(?:jsonl|md)/g },
  { re: /导出时间：(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)/g },
];
function settleStamps(actual, expected, from, to) {
  let out = actual;
  for (const { re } of stampForms) {
    const shown = [...expected.matchAll(re)].map((m) => m[0]);
    let k = 0;
    out = out.replace(re, (whole, y, mo, d, h, mi, s) => {
      const t = Date.UTC(+y, +mo - 1, +d, +h, +mi, +s);
      assert.ok(t >= Math.floor(from / 1000) * 1000 && t <= to, `export time ${whole} is not the time of the call`);
      return k < shown.length ? shown[k++] : whole;
    });
  }
  return out;
}

// Files of a folder, by relative path, with a digest of their content.
function snapshot(dir) {
  const files = new Map();
  for (const entry of fs.readdirSync(dir, { recursive: true, withFileTypes: true })) {
    if (!entry.isFile()) continue;
    const full = path.join(entry.parentPath ?? entry.path, entry.name);
    files.set(path.relative(dir, full), crypto.createHash('sha256').update(fs.readFileSync(full)).digest('hex'));
  }
  return files;
}

let tmp;
let examples;
// From the guide's paths to the test's and back.
const toReal = (text) => text.replaceAll(shownBase, tmp.dir);
const toShown = (text) => text.replaceAll(tmp.dir, shownBase);
const config = () => path.join(tmp.dir, 'demo', 'config.json');
const store = () => path.join(tmp.dir, 'demo', 'database', 'message_all.db');
const aside = (name) => path.join(tmp.dir, 'demo', name);

// What some examples need around the run; the others run on the demo as it is.
const setups = {
  'startup-broken-config': {
    before: () => fs.writeFileSync(aside('broken.json'), `{\n  "data_root": "${path.join(tmp.dir, 'demo')}",\n}\n`),
    after: () => fs.rmSync(aside('broken.json')),
  },
  'store-removed': {
    whileReady: () => fs.renameSync(store(), aside('message_all.db')),
    after: () => fs.existsSync(aside('message_all.db')) && fs.renameSync(aside('message_all.db'), store()),
  },
};

// Runs one example's call, request or command; returns what it wrote and when.
async function run(example) {
  const { blocks, name } = example;
  const setup = setups[name] ?? {};
  setup.before?.();
  const from = Date.now();
  let args = ['--config', config()];
  let requests = [];
  if (blocks.call) requests = [toolCall(1, JSON.parse(blocks.call))];
  if (blocks.request) requests = toReal(blocks.request).split('\n');
  if (blocks.command) {
    const [program, ...rest] = toReal(blocks.command).trim().split(/\s+/);
    assert.equal(program, 'MorvaneMcp', `example ${name}: commands start with MorvaneMcp`);
    args = rest;
  }
  try {
    const result = setup.whileReady
      ? await runServerAfterReady(server, args, requests, setup.whileReady, env)
      : runServer(server, args, requests, env);
    return { ...result, from, to: Date.now() };
  } finally {
    setup.after?.();
  }
}

async function check(example) {
  const { blocks, name } = example;
  const out = await run(example);
  const settle = (actual, expected) => settleStamps(toShown(actual), expected, out.from, out.to);
  if (blocks.call) {
    assert.equal(out.lines.length, 1, `example ${name}: one reply\n${out.stderr}`);
    const result = toolResult(out.lines[0]);
    if ('error' in blocks) {
      assert.equal(result.isError, true, `example ${name}: a failed call\n${result.text}`);
      assert.equal(toShown(result.text), blocks.error, `example ${name}`);
      return;
    }
    assert.equal(result.isError, false, `example ${name}: ${result.text}`);
    assert.ok('text' in blocks, `example ${name}: a call shows its result`);
    matchExcerpt(settle(result.text, blocks.text), blocks.text, `example ${name}`);
    if ('file' in blocks) {
      const written = fs.readFileSync(JSON.parse(result.text).file, 'utf8').replace(/\n$/, '');
      matchExcerpt(settle(written, blocks.file), blocks.file, `example ${name}, file`);
    }
  }
  if (blocks.request) {
    assert.ok('reply' in blocks, `example ${name}: a request shows its reply`);
    matchExcerpt(toShown(out.lines.join('\n')), blocks.reply, `example ${name}`);
  }
  if (blocks.command) {
    assert.ok('stdout' in blocks || 'stderr' in blocks, `example ${name}: a command shows its output`);
    if ('stdout' in blocks) matchExcerpt(toShown(out.stdout.replace(/\n$/, '')), blocks.stdout, `example ${name}`);
    if ('stderr' in blocks) matchExcerpt(toShown(out.stderr.replace(/\n$/, '')), blocks.stderr, `example ${name}`);
  }
}

before(() => {
  assert.ok(server && makeHistoryPath, 'MORVANE_SERVER and MORVANE_MAKE_HISTORY must be set');
  tmp = tempDir('morvane-guide-');
  makeHistory(makeHistoryPath, path.join(tmp.dir, 'demo'), demoArguments());
  // The client configuration of the guide starts /home/user/MorvaneMcp/build/MorvaneMcp.
  fs.symlinkSync(path.dirname(server), path.join(tmp.dir, 'build'));
  examples = readExamples(fs.readFileSync(path.join(repo, 'docs', 'MCP.md'), 'utf8'));
});

after(() => tmp?.remove());

describe('docs/MCP.md', () => {
  test('its examples are what the server produces from the demo history', async () => {
    assert.ok(examples.length > 0);
    for (const { name, blocks } of examples) {
      const kinds = Object.keys(blocks).sort().join(' ');
      const known = ['call error', 'call text', 'call file text', 'reply request', 'client',
                     'command stdout', 'command stderr', 'command stderr stdout'];
      assert.ok(known.includes(kinds), `example ${name} has the blocks ${kinds}`);
    }
    for (const name of Object.keys(setups)) {
      assert.ok(examples.some((e) => e.name === name), `the guide has the example ${name}`);
    }

    const demo = path.join(tmp.dir, 'demo');
    const untouched = snapshot(demo);
    const plain = examples.filter((e) => !setups[e.name] && !e.blocks.client);
    for (const example of plain) await check(example);

    // The server writes export files and nothing else into the data root.
    const now = snapshot(demo);
    for (const [file, digest] of untouched) assert.equal(now.get(file), digest, `${file} was changed`);
    const added = [...now.keys()].filter((f) => !untouched.has(f));
    assert.ok(added.length > 0, 'the examples export files');
    for (const file of added) assert.match(file, /^export\/mcp\/[^/]+\.(jsonl|md)$/);

    // Examples that change the data root around their run come last.
    for (const example of examples.filter((e) => setups[e.name])) await check(example);
  });

  // Each tool's table of arguments is the server's: the same arguments, the
  // same types, the required ones marked, and the paging figures of the
  // schema's texts.
  test('its tables of arguments are those of tools/list', () => {
    const guide = fs.readFileSync(path.join(repo, 'docs', 'MCP.md'), 'utf8');
    const listed = runServer(server, ['--config', path.join(tmp.dir, 'demo', 'config.json')],
                             [{ jsonrpc: '2.0', id: 1, method: 'tools/list' }], env);
    const { tools } = JSON.parse(listed.lines[0]).result;
    const types = { string: '字符串', integer: '整数', array: '字符串数组' };
    for (const tool of tools) {
      const section = guide.split(`\n### ${tool.name}：`)[1];
      assert.ok(section, `the guide has a section for ${tool.name}`);
      const rows = section.split('\n### ')[0].split('\n')
        .filter((l) => l.startsWith('| `')).map((l) => l.split(' | '));
      const names = Object.keys(tool.inputSchema.properties);
      const table = rows.slice(0, names.length);
      assert.deepEqual(table.map((r) => r[0].slice(3, -1)).sort(), [...names].sort(), tool.name);
      for (const [cell, type, text] of table) {
        const name = cell.slice(3, -1);
        const required = (tool.inputSchema.required || []).includes(name);
        assert.equal(type, types[tool.inputSchema.properties[name].type] + (required ? '，必填' : ''),
                     `${tool.name}.${name}`);
        const paging = tool.inputSchema.properties[name].description.match(/默认 (\d+)，上限 (\d+)/);
        if (paging) assert.ok(text.includes(`默认 ${paging[1]}，最大 ${paging[2]}`), `${tool.name}.${name}: ${text}`);
      }
    }
  });

  test('its client configurations start the server', () => {
    const clients = examples.filter((e) => e.blocks.client);
    assert.ok(clients.length >= 2, 'a Windows and a Linux configuration');
    for (const { name, blocks } of clients) {
      const entries = Object.values(JSON.parse(blocks.client).mcpServers);
      assert.equal(entries.length, 1, name);
      const [{ command, args = [] }] = entries;
      if (command.endsWith('.exe')) {
        assert.match(command, /^[A-Z]:\\.*\\MorvaneMcp\.exe$/, name);
        assert.ok(args.length === 0 || (args[0] === '--config' && /\\config\.json$/.test(args[1])), name);
        continue;
      }
      // A server started without stdin input exits after the ready line;
      // with an initialize request it answers as a client expects.
      const started = runServer(toReal(command), args.map(toReal),
                                [{ jsonrpc: '2.0', id: 1, method: 'initialize', params: {} }], env);
      assert.equal(started.status, 0, started.stderr);
      assert.equal(JSON.parse(started.lines[0]).result.serverInfo.name, 'morvane-mcp', name);
    }
  });

  test('its shell commands are the README\'s, which a test runs', () => {
    const commands = (text) => [...text.matchAll(/```sh\n([\s\S]*?)```/g)]
      .flatMap(([, body]) => body.split('\n'))
      .map((line) => line.replace(/\s+#.*$/, '').trim())
      .filter((line) => line.length > 0);
    const readme = new Set(commands(fs.readFileSync(path.join(repo, 'README.md'), 'utf8')));
    for (const line of commands(fs.readFileSync(path.join(repo, 'docs', 'MCP.md'), 'utf8'))) {
      assert.ok(readme.has(line), `the guide's command is not in README.md: ${line}`);
    }
  });
});
