// Which local process is on the other end of a page's connection: the
// browser, whose own playback the page may ask to leave out of the capture.
//
// The connection is found in /proc/net/tcp{,6} by its two ports, the process
// by the socket's inode among /proc/<pid>/fd. A browser runs its network and
// audio in child processes of one main process; the main process (the top
// of the chain of ancestors running the same program) covers all of them,
// since the tool excludes a process with its descendants.

import * as fs from 'node:fs';

function socketInode(peerPort, serverPort) {
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10) continue;
      const local = parseInt(f[1].split(':')[1], 16);
      const remote = parseInt(f[2].split(':')[1], 16);
      if (local === peerPort && remote === serverPort && f[9] !== '0') return f[9];
    }
  }
  return null;
}

function ownerOf(inode) {
  const target = `socket:[${inode}]`;
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(entry)) continue;
    let fds;
    try {
      fds = fs.readdirSync(`/proc/${entry}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      try {
        if (fs.readlinkSync(`/proc/${entry}/fd/${fd}`) === target) return Number(entry);
      } catch {
        // gone meanwhile
      }
    }
  }
  return null;
}

function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;
  }
}

function programOf(pid) {
  try {
    return fs.readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}

// The main process of the program that holds the connection from peerPort
// to serverPort on this machine, or null when it cannot be told.
export function pageProcess(peerPort, serverPort) {
  if (!Number.isInteger(peerPort) || !Number.isInteger(serverPort)) return null;
  const inode = socketInode(peerPort, serverPort);
  const owner = inode === null ? null : ownerOf(inode);
  if (owner === null) return null;
  const program = programOf(owner);
  let top = owner;
  for (let parent = parentOf(top); parent && parent > 1 && program !== null && programOf(parent) === program; ) {
    top = parent;
    parent = parentOf(top);
  }
  return top;
}
