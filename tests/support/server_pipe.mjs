// Runs the built server over pipes for the Node.js tests: writes request
// lines, closes standard input and returns what came back. Also writes
// histories with make_history. Knows nothing of particular tools or documents.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { answerAll } from './close_when_answered.mjs';

const closeWhenAnswered = fileURLToPath(new URL('./close_when_answered.mjs', import.meta.url));

// A fresh temporary folder; removed by the returned function.
export function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  return { dir, remove: () => fs.rmSync(dir, { recursive: true, force: true }) };
}

// Writes a history into `root` with `args` (for example ['--messages', '4000']).
export function makeHistory(makeHistoryPath, root, args) {
  execFileSync(makeHistoryPath, [root, ...args], { stdio: 'ignore' });
}

// One line of a request: an object is written as compact JSON, a string as it is.
const asLine = (request) => (typeof request === 'string' ? request : JSON.stringify(request));

// The params of tools/call wrapped in a request with `id`.
export const toolCall = (id, params) => ({ jsonrpc: '2.0', id, method: 'tools/call', params });

// Runs the server with `args`, sends `requests` (one line each) and closes its
// input once all are answered (close_when_answered.mjs). Returns { status,
// stdout, stderr, lines }: `lines` are the lines of standard output.
export function runServer(server, args, requests = [], env = process.env) {
  const input = requests.map((r) => asLine(r) + '\n').join('');
  const run = spawnSync(process.execPath, [closeWhenAnswered, server, ...args],
                        { input, env, encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 });
  if (run.error) throw run.error;
  const lines = run.stdout.split('\n');
  if (lines.at(-1) === '') lines.pop();
  return { status: run.status, stdout: run.stdout, stderr: run.stderr, lines };
}

// Starts the server, waits for its ready line on standard error, runs
// `whileReady()` (which may change the data root under the running server),
// then sends `requests` and closes its input once all are answered. Resolves
// like runServer.
export function runServerAfterReady(server, args, requests, whileReady, env = process.env) {
  return new Promise((resolve, reject) => {
    const child = spawn(server, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let sent = false;
    let early = '';
    const onReady = (d) => {
      early += d;
      if (sent || !early.includes('就绪：')) return;
      sent = true;
      child.stderr.off('data', onReady);
      try {
        whileReady();
      } catch (e) {
        child.kill();
        reject(e);
        return;
      }
      answerAll(child, requests.map((r) => asLine(r) + '\n').join('')).then(({ status, stdout, stderr }) => {
        const lines = stdout.split('\n');
        if (lines.at(-1) === '') lines.pop();
        resolve({ status, stdout, stderr: early + stderr, lines });
      }, reject);
    };
    child.stderr.setEncoding('utf8').on('data', onReady);
    child.on('error', reject);
    child.on('close', (status) => {
      if (sent) return;
      child.stdin.destroy();
      resolve({ status, stdout: '', stderr: early, lines: [] });
    });
  });
}

// The tool result of a tools/call reply line: { isError, text }.
export function toolResult(line) {
  const reply = JSON.parse(line);
  if (!reply.result) throw new Error(`not a tool result: ${line}`);
  const { content, isError } = reply.result;
  if (content.length !== 1 || content[0].type !== 'text') throw new Error(`unexpected content: ${line}`);
  return { isError, text: content[0].text };
}
