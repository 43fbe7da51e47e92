// Runs the server given on the command line, hands it this process's standard
// input followed by one more request (a ping), and closes its input only once
// the reply to that ping has come: as a client does, which waits for its
// answers before it closes the server's input. The server's standard output
// (without that reply) and standard error are passed on, and its exit status
// is this process's. Used by server_pipe.mjs, whose callers run it synchronously.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const lastRequest = '{"id":"morvane-test-last","method":"ping"}\n';
export const lastReply = '{"id":"morvane-test-last","jsonrpc":"2.0","result":{}}\n';

// Starts `child` on `input`: the input ends with the last request when it
// ends with a line end, and is closed once its reply is on standard output.
// Resolves with { status, signal, stdout, stderr }, the last reply left out.
export function answerAll(child, input) {
  return new Promise((resolve, reject) => {
    const waits = input.endsWith('\n');
    let stdout = '';
    let stderr = '';
    let closed = false;
    const close = () => {
      if (!closed) {
        closed = true;
        child.stdin.end();
      }
    };
    child.stdin.on('error', () => {});
    child.stdout.setEncoding('utf8').on('data', (d) => {
      stdout += d;
      if (waits && stdout.includes(lastReply)) close();
    });
    child.stderr.setEncoding('utf8').on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (status, signal) => {
      const at = stdout.lastIndexOf(lastReply);
      if (waits && at >= 0) stdout = stdout.slice(0, at) + stdout.slice(at + lastReply.length);
      resolve({ status, signal, stdout, stderr });
    });
    child.stdin.write(waits ? input + lastRequest : input);
    if (!waits) close();
  });
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [server, ...args] = process.argv.slice(2);
  const chunks = [];
  for await (const chunk of process.stdin) chunks.push(chunk);
  const child = spawn(server, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  const { status, signal, stdout, stderr } = await answerAll(child, Buffer.concat(chunks).toString('utf8'));
  process.stdout.write(stdout);
  process.stderr.write(stderr);
  if (signal) process.kill(process.pid, signal);
  process.exitCode = status;
}
