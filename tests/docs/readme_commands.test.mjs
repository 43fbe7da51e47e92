// Runs every command that README.md shows in its ```sh blocks, as written,
// and checks what it does. A command without a runner here fails the test, so
// the README cannot show a command that no test runs.
//
// ./run.sh is run in the source tree (it builds build/ and serves demo/ there),
// so those commands run only when this build folder is the source tree's
// build/. The make_history and Inspector commands run in a scratch folder that
// holds build/ (a link to this build) and node_modules/ (the Inspector pinned
// in tests/inspector), with npm kept offline: npx finds the pinned Inspector
// or fails.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { tempDir } from '../support/server_pipe.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const server = process.env.MORVANE_SERVER;
const version = process.env.MORVANE_VERSION;
const buildDir = server && path.dirname(server);
const inSourceBuild = buildDir === path.join(repo, 'build');
const inspectorModules = path.join(repo, 'tests', 'inspector', 'node_modules');
const inspectorLock = path.join(repo, 'tests', 'inspector', 'package-lock.json');

let tmp;
let work;
let home;

// Runs `command` with bash in `cwd`, feeding `input`; returns the finished process.
function sh(command, cwd, input = '', extraEnv = {}) {
  const run = spawnSync('bash', ['-c', command], {
    cwd, input, encoding: 'utf8', timeout: 900000, maxBuffer: 64 * 1024 * 1024,
    env: { ...process.env, ...extraEnv },
  });
  if (run.error) throw run.error;
  return run;
}

const npmEnv = () => ({ HOME: home, npm_config_offline: 'true', npm_config_update_notifier: 'false' });
const listTools = '{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n';
const toolNames = ['search_group', 'get_messages', 'search_messages', 'export_messages', 'get_stats'];

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts the interactive Inspector, waits until it serves its page, reads the
// server it was given from its API, then stops it (its whole process group).
async function interactiveInspector(command) {
  const port = await freePort();
  const child = spawn('bash', ['-c', command], {
    cwd: work,
    detached: true,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env, ...npmEnv(),
      CLIENT_PORT: String(port), MCP_SANDBOX_PORT: '0', MCP_APP_ORIGIN_PORT: '0', MCP_AUTO_OPEN_ENABLED: 'false',
    },
  });
  let output = '';
  const exited = new Promise((resolve) => child.on('close', resolve));
  try {
    const token = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`the Inspector did not come up:\n${output}`)), 120000);
      const look = (d) => {
        output += d;
        const m = output.match(/Auth token: ([0-9a-f]+)/);
        if (m) {
          clearTimeout(timer);
          resolve(m[1]);
        }
      };
      child.stdout.setEncoding('utf8').on('data', look);
      child.stderr.setEncoding('utf8').on('data', look);
      exited.then(() => {
        clearTimeout(timer);
        reject(new Error(`the Inspector ended:\n${output}`));
      });
    });
    const base = `http://127.0.0.1:${port}`;
    assert.equal((await fetch(`${base}/`)).status, 200, 'the page is served');
    const servers = await (await fetch(`${base}/api/servers`, {
      headers: { 'x-mcp-remote-auth': `Bearer ${token}` },
    })).json();
    return Object.values(servers.mcpServers);
  } finally {
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
    await exited;
  }
}

// The version of the Inspector that the README names, and the pinned one.
function checkInspectorVersion(command) {
  const named = command.match(/@modelcontextprotocol\/inspector@(\S+)/)[1];
  const lock = JSON.parse(fs.readFileSync(inspectorLock, 'utf8'));
  assert.equal(named, lock.packages['node_modules/@modelcontextprotocol/inspector'].version,
               'the README names the Inspector version pinned in tests/inspector');
}

// One runner per README command: `matches` picks the command, `run` runs it.
const runners = [
  {
    matches: (c) => c === './run.sh',
    sourceTree: true,
    run: (c) => {
      const out = sh(c, repo, listTools);
      assert.equal(out.status, 0, out.stderr);
      assert.match(out.stderr, /\[MorvaneMcp\] 就绪：\d+ 个会话/);
      assert.deepEqual(JSON.parse(out.stdout).result.tools.map((t) => t.name), toolNames);
    },
  },
  {
    // CI runs it (.ci/run); inside its own CTest run it would start itself again.
    matches: (c) => c === './test.sh',
    run: () => assert.match(fs.readFileSync(path.join(repo, '.ci', 'run'), 'utf8'), /^exec \.\/test\.sh$/m),
  },
  {
    // The Windows leg of ./test.sh runs it (with --with-tests), after this suite.
    matches: (c) => c === 'scripts/build-windows.sh',
    run: () => assert.match(fs.readFileSync(path.join(repo, 'test.sh'), 'utf8'),
                            /^"\$root\/scripts\/build-windows\.sh" --with-tests$/m),
  },
  {
    matches: (c) => c === './run.sh --version',
    sourceTree: true,
    run: (c) => {
      const out = sh(c, repo);
      assert.equal(out.status, 0, out.stderr);
      assert.equal(out.stdout, `MorvaneMcp v${version}\n`);
    },
  },
  {
    matches: (c) => c.startsWith('./build/make_history demo '),
    run: (c) => {
      const out = sh(c, work);
      assert.equal(out.status, 0, out.stderr);
      assert.ok(fs.existsSync(path.join(work, 'demo', 'database', 'message_all.db')));
      // The same demo as ./run.sh writes.
      const runSh = fs.readFileSync(path.join(repo, 'run.sh'), 'utf8');
      assert.ok(runSh.includes(`make_history" "$demo" ${c.slice('./build/make_history demo '.length)} >&2`),
                'run.sh writes the demo with the same arguments');
    },
  },
  {
    matches: (c) => /^npx @modelcontextprotocol\/inspector@\S+ -- /.test(c),
    run: async (c) => {
      checkInspectorVersion(c);
      const servers = await interactiveInspector(c);
      assert.equal(servers.length, 1, JSON.stringify(servers));
      assert.equal(servers[0].command, './build/MorvaneMcp');
      assert.deepEqual(servers[0].args, ['--config', 'demo/config.json']);
    },
  },
  {
    matches: (c) => /^npx @modelcontextprotocol\/inspector@\S+ --cli --method tools\/list -- /.test(c),
    run: (c) => {
      checkInspectorVersion(c);
      const out = sh(c, work, '', npmEnv());
      assert.equal(out.status, 0, out.stderr);
      assert.deepEqual(JSON.parse(out.stdout).tools.map((t) => t.name), toolNames);
    },
  },
  {
    matches: (c) => /^npx @modelcontextprotocol\/inspector@\S+ --cli --method prompts\/list -- /.test(c),
    run: (c) => {
      checkInspectorVersion(c);
      const out = sh(c, work, '', npmEnv());
      assert.equal(out.status, 0, out.stderr);
      assert.deepEqual(JSON.parse(out.stdout).prompts.map((p) => p.name),
                       ['summarize_chat', 'what_someone_said', 'recent_updates']);
    },
  },
  {
    matches: (c) => /^npx @modelcontextprotocol\/inspector@\S+ --cli --method resources\/list -- /.test(c),
    run: (c) => {
      checkInspectorVersion(c);
      const out = sh(c, work, '', npmEnv());
      assert.equal(out.status, 0, out.stderr);
      // The demo's export folder holds what earlier commands exported, if anything.
      for (const r of JSON.parse(out.stdout).resources) assert.match(r.uri, /^morvane:\/\/export\//);
    },
  },
  {
    matches: (c) => /^npx @modelcontextprotocol\/inspector@\S+ --cli --method tools\/call /.test(c),
    run: (c) => {
      checkInspectorVersion(c);
      const out = sh(c, work, '', npmEnv());
      assert.equal(out.status, 0, out.stderr);
      const result = JSON.parse(out.stdout);
      assert.equal(result.isError, false, out.stdout);
      const found = JSON.parse(result.content[0].text);
      assert.ok(found.returned >= 1, result.content[0].text);
    },
  },
];

// The commands of README.md's ```sh blocks, in order, without trailing comments.
function readmeCommands() {
  const readme = fs.readFileSync(path.join(repo, 'README.md'), 'utf8');
  return [...readme.matchAll(/```sh\n([\s\S]*?)```/g)]
    .flatMap(([, body]) => body.split('\n'))
    .map((line) => line.replace(/\s+#.*$/, '').trim())
    .filter((line) => line.length > 0);
}

before(() => {
  assert.ok(server, 'MORVANE_SERVER must be set');
  tmp = tempDir('morvane-readme-');
  work = path.join(tmp.dir, 'work');
  home = path.join(tmp.dir, 'home');
  fs.mkdirSync(work);
  fs.mkdirSync(home);
  fs.symlinkSync(buildDir, path.join(work, 'build'));
  fs.symlinkSync(inspectorModules, path.join(work, 'node_modules'));
});

after(() => tmp?.remove());

describe('README.md', () => {
  const commands = readmeCommands();

  test('shows commands, and each has a runner here', () => {
    assert.ok(commands.length > 0);
    for (const c of commands) {
      assert.equal(runners.filter((r) => r.matches(c)).length, 1, `no single runner for the README command: ${c}`);
    }
    for (const [i, r] of runners.entries()) {
      assert.ok(commands.some((c) => r.matches(c)), `runner ${i} matches no README command`);
    }
  });

  for (const c of commands) {
    const runner = runners.find((r) => r.matches(c));
    const skip = runner?.sourceTree && !inSourceBuild && 'runs only with the source tree\'s build/';
    test(c, { skip }, async () => {
      assert.ok(runner, 'a runner');
      assert.ok(fs.existsSync(inspectorModules), 'tests/inspector/node_modules is missing: run npm ci there');
      await runner.run(c);
    });
  }
});
