// The MCP Bundle of the Windows build (dist/MorvaneMcp-<version>-win64.mcpb),
// installed as a client installs it: unpacked, the variables of its command
// line filled in (the bundle's folder, and the data root the user picked),
// that command started under the emulator, and every tool called through the
// official client.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { command, targetPath } from '../support/emulator.mjs';

const bundle = process.env.MORVANE_BUNDLE;
const makeHistory = process.env.MORVANE_MAKE_HISTORY;

let tmp;
let client;
let manifest;

before(async () => {
  assert.ok(bundle && fs.existsSync(bundle), `the bundle ${bundle} is missing: run scripts/build-windows.sh`);
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'morvane-bundle-'));
  const unpacked = path.join(tmp, '扩展 目录');
  execFileSync('unzip', ['-q', bundle, '-d', unpacked]);
  manifest = JSON.parse(fs.readFileSync(path.join(unpacked, 'manifest.json'), 'utf8'));
  const root = path.join(tmp, 'data root');
  execFileSync(...command(makeHistory, [targetPath(root), '--messages', '3000', '--chats', '12', '--contacts', '40',
                                       '--seed', '3']), { stdio: 'ignore' });
  const fill = (text) => text.replaceAll('${__dirname}', targetPath(unpacked))
    .replaceAll('${user_config.data_root}', targetPath(root))
    .replaceAll('${user_config.time_zone}', manifest.user_config.time_zone.default);
  const { mcp_config: config } = manifest.server;
  const [serverCommand, serverArgs] = command(fill(config.command), config.args.map(fill));
  client = new Client({ name: 'bundle-e2e', version: '1.0.0' });
  // The whole environment: the emulator needs its own settings (its prefix,
  // and a UTF-8 locale for the Chinese folder name), which the transport
  // would otherwise leave out.
  await client.connect(new StdioClientTransport({ command: serverCommand, args: serverArgs, env: process.env,
                                                  stderr: 'ignore' }));
});

after(async () => {
  if (client) await client.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

describe('the unpacked bundle', () => {
  test('names the server, its tools and a binary for Windows', async () => {
    assert.equal(manifest.server.type, 'binary');
    assert.deepEqual(manifest.compatibility.platforms, ['win32']);
    assert.equal(manifest.user_config.data_root.type, 'directory');
    // The dialog offers the clock, the machine's preselected.
    assert.equal(manifest.user_config.time_zone.default, 'local');
    const { tools } = await client.listTools();
    assert.deepEqual(manifest.tools.map((t) => t.name), tools.map((t) => t.name));
    assert.equal(client.getServerVersion().version, manifest.version);
  });

  test('serves every tool on the data root the user picked', async () => {
    const call = async (name, args) => {
      const result = await client.callTool({ name, arguments: args });
      assert.equal(result.isError, false, `${name}: ${result.content[0].text}`);
      return JSON.parse(result.content[0].text);
    };
    const stats = await call('get_stats', {});
    assert.ok(stats.total_messages > 0);
    assert.match(stats.time_zone, /^本机时区（启动时 UTC[+-]\d\d:\d\d）$/);
    const found = await call('search_group', { name: stats.top_sessions[0].name, kind: 'all' });
    const { talker } = found.results[0];
    const page = await call('get_messages', { talker, per_page: 50 });
    assert.ok(page.returned > 0);
    const text = page.messages.find((m) => m.type === 'text' && [...m.content].length >= 2);
    const hits = await call('search_messages', { keyword: [...text.content].slice(0, 2).join('') });
    assert.ok(hits.total >= 1);
    const exported = await call('export_messages', { talker });
    assert.equal(exported.messages, exported.expected_total);
  });
});
