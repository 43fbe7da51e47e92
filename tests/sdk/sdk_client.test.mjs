// Connects to the built server with the official MCP client over stdio,
// against a generated history, and checks what a real client receives.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';

import { command, hostPath, targetPath } from '../support/emulator.mjs';

// The transport passes the server only a few variables of its own choosing;
// the cache folder of the test run goes with them, so that the server's
// search index stays out of the user's cache.
const serverEnv = { ...getDefaultEnvironment(),
  ...(process.env.XDG_CACHE_HOME ? { XDG_CACHE_HOME: process.env.XDG_CACHE_HOME } : {}) };

const server = process.env.MORVANE_SERVER;
const makeHistory = process.env.MORVANE_MAKE_HISTORY;
const version = process.env.MORVANE_VERSION;

let root;
let client;

const call = (name, args) => client.callTool({ name, arguments: args });
// The text of a tool result: its first item; only an export's result has a
// second, the resource_link to its file.
const textOf = (result) => {
  assert.ok(result.content.length === 1 || result.content[1].type === 'resource_link', JSON.stringify(result.content));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
};
const jsonOf = (result) => {
  assert.equal(result.isError, false, textOf(result));
  return JSON.parse(textOf(result));
};

before(async () => {
  assert.ok(server && makeHistory, 'MORVANE_SERVER and MORVANE_MAKE_HISTORY must be set');
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-sdk-'));
  execFileSync(...command(makeHistory, [targetPath(root), '--messages', '4000', '--chats', '24', '--contacts', '60',
                                       '--seed', '11']), { stdio: 'ignore' });
  const [serverCommand, serverArgs] = command(server, ['--config', targetPath(path.join(root, 'config.json'))]);
  const transport = new StdioClientTransport({ command: serverCommand, args: serverArgs, env: serverEnv, stderr: 'ignore' });
  client = new Client({ name: 'sdk-e2e', version: '1.0.0' });
  await client.connect(transport);
});

after(async () => {
  if (client) await client.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

describe('handshake and catalogue', () => {
  test('server identifies itself', () => {
    const info = client.getServerVersion();
    assert.equal(info.name, 'morvane-mcp');
    assert.equal(info.version, version);
    const capabilities = client.getServerCapabilities();
    assert.deepEqual(capabilities.tools, {});
    assert.deepEqual(capabilities.prompts, {});
    assert.deepEqual(capabilities.resources, {});
    assert.deepEqual(capabilities.completions, {});
    assert.match(client.getInstructions(), /search_group/);
  });

  test('lists the five tools with their input schemas', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name),
                     ['search_group', 'get_messages', 'search_messages', 'export_messages', 'get_stats']);
    const byName = Object.fromEntries(tools.map((t) => [t.name, t.inputSchema]));
    const expected = {
      search_group: [['kind', 'name'], ['name']],
      get_messages: [['after', 'around', 'before', 'end', 'kinds', 'page', 'per_page', 'sender', 'start', 'talker'],
                     ['talker']],
      search_messages: [['end', 'keyword', 'kinds', 'page', 'per_page', 'sender', 'start', 'talker'], undefined],
      export_messages: [['end', 'format', 'kinds', 'start', 'talker'], ['talker']],
      get_stats: [['end', 'start', 'talker'], undefined],
    };
    for (const [name, [props, required]] of Object.entries(expected)) {
      assert.equal(byName[name].type, 'object', name);
      assert.deepEqual(Object.keys(byName[name].properties).sort(), props, name);
      assert.deepEqual(byName[name].required, required, name);
    }
    assert.deepEqual(byName.export_messages.properties.format.enum, ['jsonl', 'markdown']);
    assert.deepEqual(byName.search_group.properties.kind.enum, ['group', 'private', 'all']);
  });

  test('ping answers', async () => {
    assert.deepEqual(await client.ping(), {});
  });
});

describe('tools with typical arguments', () => {
  let talker;

  test('get_stats, then search_group finds the busiest chat room by name', async () => {
    const stats = jsonOf(await call('get_stats', {}));
    assert.ok(stats.total_messages > 0);
    assert.equal(stats.hourly_distribution.length, 24);
    assert.ok(stats.top_sessions.length > 0);
    const found = jsonOf(await call('search_group', { name: stats.top_sessions[0].name }));
    assert.ok(found.matched_total >= 1);
    talker = found.results[0].talker;
    assert.match(talker, /@chatroom$/);
  });

  test('get_messages pages a chat', async () => {
    const page = jsonOf(await call('get_messages', { talker, per_page: 20 }));
    assert.equal(page.talker, talker);
    assert.equal(page.returned, page.messages.length);
    assert.ok(page.returned > 0 && page.returned <= 20);
    assert.equal(page.has_more, page.total > 20);
    const times = page.messages.map((m) => m.time);
    assert.deepEqual([...times].sort(), times, 'ascending inside the page');
  });

  test('search_messages finds a word of a text message', async () => {
    const page = jsonOf(await call('get_messages', { talker, per_page: 200 }));
    const text = page.messages.find((m) => m.type === 'text' && [...m.content].length >= 2);
    assert.ok(text, 'a text message to search for');
    const word = [...text.content].slice(0, 2).join('');
    const hits = jsonOf(await call('search_messages', { keyword: word, per_page: 5 }));
    assert.ok(hits.total >= 1);
    assert.ok(hits.returned >= 1 && hits.returned <= 5);
    assert.deepEqual(hits.terms, [word.trim()].filter((t) => t));
  });

  test('search_messages within one chat and kind, then get_messages around a hit', async () => {
    const hits = jsonOf(await call('search_messages', { talker: [talker], kinds: ['text'], per_page: 3 }));
    assert.ok(hits.returned >= 1);
    assert.deepEqual(hits.scope, { kinds: ['text'], talker: [talker] });
    for (const hit of hits.results) {
      assert.equal(hit.talker, talker);
      assert.equal(hit.type, 'text');
    }
    const hit = hits.results.at(-1);
    const window = jsonOf(await call('get_messages', { talker, around: hit.time, before: 2, after: 2 }));
    const marked = window.messages.filter((m) => m.at_point);
    assert.ok(marked.length >= 1 && marked.every((m) => m.time === hit.time));
    assert.equal(window.at_point, marked.length);
    assert.ok(window.returned <= 4 + marked.length);
  });

  test('get_stats of one chat', async () => {
    const stats = jsonOf(await call('get_stats', { talker }));
    assert.equal(stats.talker, talker);
    assert.ok(stats.total > 0);
    assert.ok(stats.daily.length > 0);
  });

  for (const format of ['jsonl', 'markdown']) {
    test(`export_messages writes a ${format} file`, async () => {
      const result = jsonOf(await call('export_messages', { talker, format }));
      assert.equal(result.format, format);
      const file = hostPath(result.file);
      assert.ok(fs.existsSync(file), result.file);
      const body = fs.readFileSync(file, 'utf8');
      assert.equal(Buffer.byteLength(body), result.bytes);
      if (format === 'jsonl') {
        const lines = body.split('\n').filter((l) => l.length > 0);
        assert.equal(lines.length, result.messages);
        for (const line of lines) JSON.parse(line);
      } else {
        assert.match(body, /^# 微信聊天记录导出：/);
      }
      assert.equal(result.messages, result.expected_total);
    });
  }
});

// Room topics of the generated histories whose pinyin initials are certain.
const initialsOf = {
  家庭群: 'jtq', 大学同学群: 'dxtxq', 产品研发部: 'cpyfb', 周末羽毛球: 'zmymq', 小区业主群: 'xqyzq',
  爬山小分队: 'psxfd', 宝妈交流群: 'bmjlq', 项目攻坚组: 'xmgjz', 火锅爱好者: 'hgahz', 跑步打卡群: 'pbdkq',
  装修交流群: 'zxjlq', 篮球群: 'lqq', 租房信息: 'zfxx', 露营小分队: 'lyxfd', 咖啡探店: 'kftd',
};

describe('prompts, completion and resources', () => {
  let chat;  // a room name whose initials are known, and the initials

  test('lists the three prompts with their arguments', async () => {
    const { prompts } = await client.listPrompts();
    assert.deepEqual(prompts.map((p) => [p.name, p.title]),
                     [['summarize_chat', '总结会话'], ['what_someone_said', '某人说过什么'], ['recent_updates', '近况']]);
    for (const p of prompts) {
      assert.equal(p.arguments[0].name, 'chat', p.name);
      assert.equal(p.arguments[0].required, true, p.name);
    }
  });

  test('completes a chat argument by its pinyin initials', async () => {
    const all = await client.complete({ ref: { type: 'ref/prompt', name: 'summarize_chat' },
                                        argument: { name: 'chat', value: '' } });
    const name = all.completion.values.find((v) => Object.keys(initialsOf).some((t) => v.startsWith(t)));
    assert.ok(name, `a room with a known topic among ${all.completion.values}`);
    const initials = initialsOf[Object.keys(initialsOf).find((t) => name.startsWith(t))];
    chat = { name, initials };
    const { completion } = await client.complete({ ref: { type: 'ref/prompt', name: 'summarize_chat' },
                                                   argument: { name: 'chat', value: initials.toUpperCase() } });
    assert.ok(completion.values.includes(name), JSON.stringify(completion));
    assert.equal(completion.hasMore, completion.total > completion.values.length);
    // The same chats as search_group finds.
    const found = jsonOf(await call('search_group', { name: initials, kind: 'all' }));
    assert.equal(completion.total, found.matched_total);
  });

  test('gets a prompt that names the chat and the tools to call', async () => {
    const prompt = await client.getPrompt({ name: 'summarize_chat',
                                            arguments: { chat: chat.initials, start: '2025-01-01' } });
    assert.ok(prompt.messages.length >= 1);
    const [first] = prompt.messages;
    assert.equal(first.role, 'user');
    assert.match(first.content.text, new RegExp(`「${chat.name.replace(/[()（）]/g, '.')}」`));
    assert.ok(first.content.text.indexOf('get_stats') < first.content.text.indexOf('get_messages'));
    if (prompt.messages.length > 1) JSON.parse(prompt.messages[1].content.text.slice(prompt.messages[1].content.text.indexOf('\n') + 1));
    await assert.rejects(client.getPrompt({ name: 'summarize_chat', arguments: {} }), /-32602|Invalid params/);
    await assert.rejects(client.getPrompt({ name: 'no_such_prompt' }), /-32602|Invalid params/);
  });

  test('an export is a resource: linked from the result, listed and read', async () => {
    const found = jsonOf(await call('search_group', { name: chat.initials, kind: 'all' }));
    const exported = await call('export_messages', { talker: found.results[0].talker, format: 'markdown' });
    const result = jsonOf(exported);
    const link = exported.content[1];
    assert.equal(link.type, 'resource_link');
    assert.equal(link.name, path.basename(hostPath(result.file)));
    assert.equal(link.size, result.bytes);
    const { resources } = await client.listResources();
    assert.equal(resources[0].uri, link.uri, 'newest first');
    const read = await client.readResource({ uri: link.uri });
    assert.equal(read.contents[0].text, fs.readFileSync(hostPath(result.file), 'utf8'));
    const { resourceTemplates } = await client.listResourceTemplates();
    assert.deepEqual(resourceTemplates.map((t) => t.uriTemplate), ['morvane://chat/{chat}/{date}']);
    await assert.rejects(client.readResource({ uri: 'morvane://export/../config.json' }), /-32002|not found/i);
  });
});

describe('bad arguments come back as tool errors', () => {
  const cases = [
    ['get_messages', {}, '缺少 talker 参数（先调用 search_group 获取）'],
    ['export_messages', { talker: '   ' }, '缺少 talker 参数（先调用 search_group 获取）'],
    ['get_messages', { talker: 'x', page: 'two' }, '参数 page 必须是正整数'],
    ['search_messages', { keyword: 'a', per_page: -1 }, '参数 per_page 必须是正整数'],
    ['get_stats', { start: 'yesterday' },
     '无法解析时间 "yesterday"（支持 2026-01-01、2026-01-01 12:30:00、10 位 Unix 秒）'],
    ['search_group', {}, '缺少 name 参数（要找的群名/昵称关键词）'],
    ['no_such_tool', {},
     '未知工具 "no_such_tool"。可用工具：search_group / get_messages / search_messages / export_messages / get_stats'],
  ];
  for (const [name, args, message] of cases) {
    test(`${name} ${JSON.stringify(args)}`, async () => {
      const result = await call(name, args);
      assert.equal(result.isError, true);
      assert.equal(textOf(result), message);
    });
  }

  test('the server keeps answering after errors', async () => {
    assert.deepEqual(await client.ping(), {});
  });
});

// Calls that ask for progress (the client then sends a progress token), on a
// history large enough that exporting its busiest chat takes several of the
// server's 250 ms intervals.
describe('progress notifications', () => {
  let progressRoot;
  let progressClient;
  const received = [];  // every message from the server, in order
  const errors = [];

  before(async () => {
    progressRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-sdk-progress-'));
    execFileSync(...command(makeHistory, [targetPath(progressRoot), '--messages', '300000', '--chats', '2',
                                         '--contacts', '30', '--seed', '7']), { stdio: 'ignore' });
    const [serverCommand, serverArgs] =
      command(server, ['--config', targetPath(path.join(progressRoot, 'config.json'))]);
    const transport = new StdioClientTransport({ command: serverCommand, args: serverArgs, env: serverEnv, stderr: 'ignore' });
    progressClient = new Client({ name: 'sdk-progress', version: '1.0.0' });
    progressClient.onerror = (e) => errors.push(e);
    await progressClient.connect(transport);
    const deliver = transport.onmessage;
    transport.onmessage = (message) => {
      received.push(message);
      deliver(message);
    };
  });

  after(async () => {
    if (progressClient) await progressClient.close();
    if (progressRoot) fs.rmSync(progressRoot, { recursive: true, force: true });
  });

  // The call's result and the progress it sent, checked against what came
  // over the stream: every notification of the call before its reply.
  const withProgress = async (name, args) => {
    const progress = [];
    const first = received.length;
    const result = await progressClient.callTool({ name, arguments: args }, undefined,
                                                 { onprogress: (p) => progress.push(p) });
    const mine = received.slice(first);
    const reply = mine.findIndex((m) => m.id !== undefined);
    assert.ok(reply >= 0, 'the reply came');
    const token = mine[reply].id;
    const notices = mine.filter((m) => m.method === 'notifications/progress');
    assert.ok(notices.every((m) => m.params.progressToken === token), 'the call\'s own token');
    assert.ok(mine.slice(reply + 1).every((m) => m.method !== 'notifications/progress'), 'none after the reply');
    // The client hands a notification on only after the reply that came in
    // the same read from the pipe: such late ones reach onerror as of an
    // unknown token instead of onprogress, whatever the order on the wire.
    const late = errors.splice(0).map((e) => e.message);
    assert.ok(late.every((m) => m.startsWith('Received a progress notification for an unknown token') &&
                                JSON.parse(m.slice(m.indexOf('{'))).params.progressToken === token), late.join());
    const sent = notices.map(({ params: { progressToken, ...p } }) => p);
    assert.deepEqual(progress, sent.slice(0, sent.length - late.length));
    assert.ok(sent.length >= 1, 'one at the start');
    assert.equal(sent[0].progress, 0);
    for (let i = 1; i < sent.length; ++i) {
      assert.ok(sent[i].progress > sent[i - 1].progress, JSON.stringify(sent));
    }
    return { result: jsonOf(result), progress: sent };
  };

  test('get_stats counts its two steps', async () => {
    const { result, progress } = await withProgress('get_stats', {});
    assert.ok(result.total_messages > 0);
    for (const p of progress) {
      assert.equal(p.total, 2);
      assert.ok(p.progress <= 2);
    }
  });

  test('search_messages reports work done without a total', async () => {
    const { result, progress } = await withProgress('search_messages', { keyword: '的 了', per_page: 5 });
    assert.ok(result.total > 0);
    for (const p of progress) assert.equal(p.total, undefined);
  });

  test('export_messages counts the messages written, more than once on a large chat', async () => {
    // The history's one-to-one chat holds nearly three quarters of its messages.
    const hits = jsonOf(await progressClient.callTool({ name: 'search_messages',
                                                        arguments: { keyword: '的', per_page: 200 } }));
    const talker = hits.results.map((h) => h.talker).find((t) => !t.endsWith('@chatroom'));
    assert.ok(talker, 'the one-to-one chat');
    const { result, progress } = await withProgress('export_messages', { talker });
    assert.ok(result.messages > 100000, `${result.messages} messages`);
    // At least one 250 ms interval on any machine: more than the one at the start.
    assert.ok(progress.length >= 2, JSON.stringify(progress));
    for (const p of progress) {
      assert.equal(p.total, result.expected_total);
      assert.ok(p.progress <= result.messages);
    }
    console.log(`export_messages progress: ${JSON.stringify(progress)}`);
    fs.rmSync(hostPath(result.file));
  });

  test('a call without onprogress gets no notification', async () => {
    const first = received.length;
    jsonOf(await progressClient.callTool({ name: 'get_stats', arguments: {} }));
    jsonOf(await progressClient.callTool({ name: 'search_messages', arguments: { keyword: '的' } }));
    assert.deepEqual(received.slice(first).filter((m) => m.method !== undefined), []);
    assert.deepEqual(errors, []);
  });
});
