// Drives the built server through the MCP Inspector's command-line mode (the
// version pinned in package-lock.json), on a generated history: the tool list
// and one call of each tool must come out of the Inspector exactly as the
// server answers the same request over a plain pipe.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeHistory, runServer, tempDir, toolCall, toolResult } from '../support/server_pipe.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const inspector = path.join(here, 'node_modules', '.bin', 'mcp-inspector');
const server = process.env.MORVANE_SERVER;
const makeHistoryPath = process.env.MORVANE_MAKE_HISTORY;

let tmp;
let config;
let home;

before(() => {
  assert.ok(server && makeHistoryPath, 'MORVANE_SERVER and MORVANE_MAKE_HISTORY must be set');
  assert.ok(fs.existsSync(inspector), `${inspector} is missing: run npm ci in tests/inspector`);
  tmp = tempDir('morvane-inspector-');
  makeHistory(makeHistoryPath, path.join(tmp.dir, 'root'),
              ['--messages', '6000', '--chats', '30', '--contacts', '80', '--seed', '5']);
  config = path.join(tmp.dir, 'root', 'config.json');
  home = path.join(tmp.dir, 'home');
  fs.mkdirSync(home);
});

after(() => tmp?.remove());

// The Inspector's own options come before "--", the server's command line after it.
function inspect(options) {
  const out = execFileSync(inspector, ['--cli', ...options, '--', server, '--config', config], {
    encoding: 'utf8',
    env: { ...process.env, HOME: home },
    stdio: ['ignore', 'pipe', 'pipe'],
    timeout: 120000,
  });
  return JSON.parse(out);
}

// One tools/call through the Inspector; each argument becomes one --tool-arg key=value,
// which the Inspector converts by the tool's input schema (so per_page arrives as a number).
function inspectCall(name, args) {
  const pairs = Object.entries(args).flatMap(([k, v]) => ['--tool-arg', `${k}=${v}`]);
  const result = inspect(['--method', 'tools/call', '--tool-name', name, ...pairs]);
  // An export's result has a second item, the resource_link to its file.
  assert.ok(result.content.length === 1 || result.content[1].type === 'resource_link', JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  const out = { isError: result.isError, text: result.content[0].text };
  if (result.content[1]) out.link = result.content[1];
  return out;
}

function direct(requests) {
  const run = runServer(server, ['--config', config], requests);
  assert.equal(run.status, 0, run.stderr);
  return run.lines;
}

const directCall = (name, args) => toolResult(direct([toolCall(1, { name, arguments: args })])[0]);

// Calls a tool through the Inspector and over a pipe; both must give the same result.
function sameThroughInspector(name, args) {
  const through = inspectCall(name, args);
  assert.deepEqual(through, directCall(name, args), `${name} ${JSON.stringify(args)}`);
  assert.equal(through.isError, false, through.text);
  return JSON.parse(through.text);
}

describe('MCP Inspector, command-line mode', () => {
  test('tools/list gives the five tools as the server lists them', () => {
    const { tools } = inspect(['--method', 'tools/list']);
    assert.deepEqual(tools.map((t) => t.name),
                     ['search_group', 'get_messages', 'search_messages', 'export_messages', 'get_stats']);
    // The Inspector's client asks for 2025-11-25 in its handshake: the tools
    // then carry their titles and annotations.
    const listed = JSON.parse(direct([
      { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: '2025-11-25' } },
      { jsonrpc: '2.0', id: 1, method: 'tools/list' },
    ])[1]).result.tools;
    assert.deepEqual(tools, listed);
    assert.equal(tools[3].annotations.readOnlyHint, false);
  });

  let talker;
  let word;

  test('get_stats of the whole account', () => {
    const stats = sameThroughInspector('get_stats', {});
    assert.ok(stats.total_messages > 0);
    assert.ok(stats.top_sessions.length > 0);
    talker = stats.top_sessions[0].name;  // a chat room's name, turned into its talker next
  });

  test('search_group finds the busiest chat room by its name', () => {
    const found = sameThroughInspector('search_group', { name: talker, kind: 'all' });
    assert.ok(found.returned >= 1);
    talker = found.results[0].talker;
    assert.match(talker, /@chatroom$/);
  });

  test('get_messages with a time and a page size', () => {
    const page = sameThroughInspector('get_messages', { talker, start: '2025-06-01', per_page: 30 });
    assert.equal(page.per_page, 30);
    assert.equal(page.range.start, '2025-06-01 00:00:00');
    const text = page.messages.find((m) => m.type === 'text' && [...m.content].length >= 2);
    assert.ok(text, 'a text message on the page');
    word = [...text.content].slice(0, 2).join('');
  });

  test('search_messages with spaces, parentheses and "+"', () => {
    const hits = sameThroughInspector('search_messages', { keyword: `(${word} 不会出现的词)+${word}`, per_page: 5 });
    assert.ok(hits.total >= 1);
    assert.ok(hits.terms.includes(word));
  });

  test('get_stats of one chat', () => {
    const stats = sameThroughInspector('get_stats', { talker, end: '2025-12-31' });
    assert.equal(stats.talker, talker);
    assert.ok(stats.top_senders.length > 0);
  });

  test('export_messages writes the same file as a direct call', () => {
    const args = { talker, start: '2025-10-01', format: 'markdown' };
    const through = inspectCall('export_messages', args);
    assert.equal(through.isError, false, through.text);
    const result = JSON.parse(through.text);
    assert.equal(through.link.uri, `morvane://export/${path.basename(result.file)}`);
    const written = fs.readFileSync(result.file, 'utf8');
    assert.equal(Buffer.byteLength(written), result.bytes);
    assert.equal(result.messages, result.expected_total);

    const expected = directCall('export_messages', args);
    const other = JSON.parse(expected.text);
    // Only the export time differs: in the file's name and in its header.
    const stampless = (r) => ({ ...r, file: r.file.replace(/_\d{8}_\d{6}\.md$/, '') });
    assert.deepEqual(stampless(result), stampless(other));
    const timeless = (s) => s.replace(/^- 导出时间：.*$/m, '');
    assert.equal(timeless(written), timeless(fs.readFileSync(other.file, 'utf8')));

    // The newest export is the first resource (both exports have the same
    // name when they were made in the same second), read back as written.
    const { resources } = inspect(['--method', 'resources/list']);
    assert.equal(resources[0].name, path.basename(other.file));
    const read = inspect(['--method', 'resources/read', '--uri', resources[0].uri]);
    assert.equal(read.contents[0].text, fs.readFileSync(other.file, 'utf8'));
  });

  test('prompts/list and prompts/get', () => {
    const { prompts } = inspect(['--method', 'prompts/list']);
    assert.deepEqual(prompts.map((p) => p.name), ['summarize_chat', 'what_someone_said', 'recent_updates']);
    const prompt = inspect(['--method', 'prompts/get', '--prompt-name', 'summarize_chat',
                            '--prompt-args', `chat=${talker}`]);
    assert.match(prompt.messages[0].content.text, new RegExp(talker));
  });
});
