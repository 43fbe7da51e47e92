// The Windows build's test programs run under an emulator (Wine, named by
// MORVANE_EMULATOR): programs are started through it, and paths cross between
// the two systems through its winepath. Without an emulator everything is
// used as given.
import { execFileSync } from 'node:child_process';
import path from 'node:path';

const emulator = process.env.MORVANE_EMULATOR || '';
const winepath = (flag, p) =>
  execFileSync(path.join(path.dirname(emulator), 'winepath'), [flag, p], { encoding: 'utf8' }).trim();

// A host path as the program under test sees it.
export const targetPath = (p) => (emulator ? winepath('-w', p) : p);
// A path that the program under test wrote, as the host sees it.
export const hostPath = (p) => (emulator ? winepath('-u', p) : p);
// [command, args] that start `program` with `args`.
export const command = (program, args) => (emulator ? [emulator, [program, ...args]] : [program, args]);
