// Drives the built server with the MCP TypeScript client of the SDK's second
// generation, pinned in package-lock.json, in each of its ways of choosing a
// protocol version: the legacy initialize handshake, the server/discover probe
// ('auto'), and pinned to 2026-07-28. Every tool gives the same text through
// each; the tools carry the titles and annotations the client reads; and a
// call that the client aborts is cancelled on the server.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/client/stdio';
import { command, targetPath } from '../support/emulator.mjs';

// The transport passes the server only a few variables of its own choosing;
// the cache folder of the test run goes with them, so that the server's
// search index stays out of the user's cache.
const serverEnv = { ...getDefaultEnvironment(),
  ...(process.env.XDG_CACHE_HOME ? { XDG_CACHE_HOME: process.env.XDG_CACHE_HOME } : {}) };

const server = process.env.MORVANE_SERVER;
const makeHistory = process.env.MORVANE_MAKE_HISTORY;

const modes = [
  { name: 'legacy', mode: 'legacy', era: 'legacy', version: '2025-11-25' },
  { name: 'auto', mode: 'auto', era: 'modern', version: '2026-07-28' },
  { name: 'pinned', mode: { pin: '2026-07-28' }, era: 'modern', version: '2026-07-28' },
];

let root;
let exportDir;

// A connected client in `mode`, with every message from the server recorded
// in `received` and every request sent in `sent`.
async function connect(mode) {
  const [serverCommand, serverArgs] = command(server, ['--config', targetPath(path.join(root, 'config.json'))]);
  const transport = new StdioClientTransport({ command: serverCommand, args: serverArgs, env: serverEnv, stderr: 'ignore' });
  const client = new Client({ name: 'client-v2-e2e', version: '1.0.0' }, { versionNegotiation: { mode } });
  const received = [];
  const sent = [];
  await client.connect(transport);
  const deliver = transport.onmessage;
  transport.onmessage = (message, extra) => {
    received.push(message);
    deliver(message, extra);
  };
  const send = transport.send.bind(transport);
  transport.send = (message, options) => {
    sent.push(message);
    return send(message, options);
  };
  return { client, received, sent };
}

// The text of a tool result: its first item; only an export's result has a
// second, the resource_link to its file.
const textOf = (result) => {
  assert.ok(result.content.length === 1 || result.content[1].type === 'resource_link', JSON.stringify(result.content));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};
// The text of a result, with the export file's time stamp (seconds of the
// export) taken out: two exports of the same chat differ only there.
const comparable = (result) => ({
  isError: result.isError,
  text: textOf(result).replace(/_\d{8}_\d{6}\.(jsonl|md)"/, '_STAMP.$1"'),
});

before(() => {
  assert.ok(server && makeHistory, 'MORVANE_SERVER and MORVANE_MAKE_HISTORY must be set');
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-client-'));
  // Large enough that exporting its busiest chat takes a while.
  execFileSync(...command(makeHistory, [targetPath(root), '--messages', '300000', '--chats', '2', '--contacts', '30',
                                       '--seed', '7']), { stdio: 'ignore' });
  exportDir = path.join(root, 'export', 'mcp');
});

after(() => {
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// The calls every mode makes, filled in from the legacy replies.
const calls = [];
const legacyTexts = [];

for (const { name, mode, era, version } of modes) {
  describe(`version negotiation: ${name}`, () => {
    let session;
    before(async () => {
      session = await connect(mode);
    });
    after(async () => {
      if (session) await session.client.close();
    });

    test(`negotiates ${version} (${era})`, () => {
      assert.equal(session.client.getProtocolEra(), era);
      assert.equal(session.client.getNegotiatedProtocolVersion(), version);
      assert.equal(session.client.getServerVersion().name, 'morvane-mcp');
      const capabilities = session.client.getServerCapabilities();
      for (const name of ['tools', 'prompts', 'resources', 'completions']) assert.deepEqual(capabilities[name], {}, name);
      assert.match(session.client.getInstructions(), /search_group/);
    });

    test('tools carry titles and annotations', async () => {
      const { tools } = await session.client.listTools();
      assert.deepEqual(tools.map((t) => [t.name, t.title]), [
        ['search_group', '查找会话'],
        ['get_messages', '读取会话消息'],
        ['search_messages', '搜索消息'],
        ['export_messages', '导出会话消息'],
        ['get_stats', '统计消息概况'],
      ]);
      for (const t of tools) {
        assert.equal(t.annotations.openWorldHint, false, t.name);
        assert.equal(t.annotations.readOnlyHint, t.name !== 'export_messages', t.name);
        assert.equal(t.outputSchema, undefined, t.name);
      }
      const exporting = tools.find((t) => t.name === 'export_messages').annotations;
      assert.equal(exporting.destructiveHint, false);
      assert.equal(exporting.idempotentHint, false);
    });

    test('every tool answers as in the legacy handshake', async () => {
      const call = async (tool, args) => comparable(await session.client.callTool({ name: tool, arguments: args }));
      if (calls.length === 0) {
        // The legacy mode runs first: it picks the arguments and keeps its replies.
        const stats = JSON.parse((await call('get_stats', {})).text);
        const found = JSON.parse((await call('search_group', { name: stats.top_sessions[0].name })).text);
        const talker = found.results[0].talker;
        const page = JSON.parse((await call('get_messages', { talker, per_page: 200 })).text);
        const text = page.messages.find((m) => m.type === 'text' && [...m.content].length >= 2);
        calls.push(
          ['get_stats', {}],
          ['search_group', { name: stats.top_sessions[0].name, kind: 'all' }],
          ['get_messages', { talker, per_page: 20, page: 2 }],
          ['search_messages', { keyword: [...text.content].slice(0, 2).join(''), per_page: 5 }],
          ['search_messages', { talker, sender: '我', kinds: ['text', 'image'], per_page: 5 }],
          ['get_messages', { talker, around: text.time, before: 3, after: 3 }],
          ['export_messages', { talker, format: 'markdown', start: '2025-06-01', end: '2025-06-30' }],
          ['get_stats', { talker }],
          ['get_messages', {}],
          ['no_such_tool', {}],
        );
        for (const [tool, args] of calls) legacyTexts.push(await call(tool, args));
        assert.ok(legacyTexts.some((r) => r.isError) && legacyTexts.some((r) => !r.isError));
        return;
      }
      for (const [i, [tool, args]] of calls.entries()) {
        assert.deepEqual(await call(tool, args), legacyTexts[i], `${tool} ${JSON.stringify(args)}`);
      }
    });

    test('prompts, completion by pinyin initials, and an export read as a resource', async () => {
      const { prompts } = await session.client.listPrompts();
      assert.deepEqual(prompts.map((p) => p.name), ['summarize_chat', 'what_someone_said', 'recent_updates']);
      const stats = JSON.parse(textOf(await session.client.callTool({ name: 'get_stats', arguments: {} })));
      const found = JSON.parse(textOf(await session.client.callTool({
        name: 'search_group', arguments: { name: stats.top_sessions[0].name, kind: 'all' } })));
      const { talker, name } = found.results[0];
      // Completion offers the chats search_group finds, by name, pinyin or initials.
      const ref = { type: 'ref/prompt', name: 'summarize_chat' };
      for (const typed of ['', name.slice(0, 1), 'q', 'zh']) {
        const { completion } = await session.client.complete({ ref, argument: { name: 'chat', value: typed } });
        if (typed === '') {
          assert.ok(completion.values.includes(name), JSON.stringify(completion));
          continue;
        }
        const matched = JSON.parse(textOf(await session.client.callTool({
          name: 'search_group', arguments: { name: typed, kind: 'all' } })));
        assert.equal(completion.total, matched.matched_total, typed);
        const names = completion.values.map((v) => v.replace(/（[^（]*）$/, ''));
        for (const r of matched.results) assert.ok(names.includes(r.name), `${typed}: ${r.name}`);
      }
      const prompt = await session.client.getPrompt({ name: 'recent_updates', arguments: { chat: talker } });
      assert.match(prompt.messages[0].content.text, new RegExp(talker));
      const exported = await session.client.callTool({ name: 'export_messages',
                                                       arguments: { talker, start: '2025-06-01', end: '2025-06-07' } });
      const link = exported.content[1];
      assert.equal(link.type, 'resource_link');
      const { resources } = await session.client.listResources();
      assert.ok(resources.some((r) => r.uri === link.uri));
      const read = await session.client.readResource({ uri: link.uri });
      assert.equal(read.contents[0].text, fs.readFileSync(path.join(exportDir, link.name), 'utf8'));
    });

    test('an aborted export is cancelled: nothing more comes for it, and the next call is answered', async () => {
      const stats = JSON.parse(textOf(await session.client.callTool({ name: 'get_stats', arguments: {} })));
      const found = JSON.parse(textOf(await session.client.callTool({
        name: 'search_group', arguments: { name: stats.top_sessions[0].name } })));
      const talker = found.results[0].talker;
      const before = new Set(fs.existsSync(exportDir) ? fs.readdirSync(exportDir) : []);
      const abort = new AbortController();
      const pending = session.client.callTool({ name: 'export_messages', arguments: { talker } }, {
        signal: abort.signal,
        // The export has begun when its first progress comes.
        onprogress: () => abort.abort(),
      });
      await assert.rejects(pending);
      const request = session.sent.findLast((m) => m.method === 'tools/call' && m.params?.name === 'export_messages');
      assert.ok(request, 'the export was sent');
      assert.ok(session.sent.some((m) => m.method === 'notifications/cancelled' && m.params.requestId === request.id),
                'the client sent notifications/cancelled');

      // Replies keep their order: once the next call is answered, the export has ended.
      const next = await session.client.callTool({ name: 'get_stats', arguments: { talker } });
      assert.equal(next.isError, false, textOf(next));
      assert.ok(!session.received.some((m) => m.id === request.id), 'no reply to the cancelled export');
      const added = (fs.existsSync(exportDir) ? fs.readdirSync(exportDir) : []).filter((f) => !before.has(f));
      assert.deepEqual(added, [], 'the cancelled export left no file');
    });
  });
}
