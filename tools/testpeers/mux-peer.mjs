// Plays the host's side of a multiplexed plugin socket with an independent implementation of the
// session protocol (yamux-js), so C++ tests can check our server-side session against it.
//
// Usage: node mux-peer.mjs <session socket> [--offer <path>] [--keepalive-ms <n>]
//
// Connects to the session socket and runs a client session over it. With --offer it listens on
// <path> and carries every connection made there (for example a gRPC channel's) as one new
// stream of the session, both ways.
//
// Commands, one JSON object per line on standard input:
//   {"op":"open"}                    opens a stream for raw bytes; answers {"ev":"opened","id"}
//   {"op":"write","id":n,"hex":h}    writes bytes to a raw stream
//   {"op":"writepattern","id":n,"size":s}   writes s bytes of the pattern (i*31+id)&255
//   {"op":"fin","id":n}              half-closes a stream (FIN)
//   {"op":"close","conn":k}          half-closes the stream of offered connection k and drops k
//   {"op":"reset","conn":k}          resets the stream of offered connection k and drops k
//   {"op":"ping"}                    sends a keep-alive ping
//   {"op":"raw","hex":h}             writes bytes onto the connection as they are
//   {"op":"quit"}
// Events, one JSON object per line on standard output:
//   {"ev":"ready"}                   connected (and listening, with --offer)
//   {"ev":"piped","conn":k,"id":n}   offered connection k (from 0) rides on stream n
//   {"ev":"opened","id":n}
//   {"ev":"data","id":n,"bytes":total,"sha256":hex}  bytes received so far on a raw stream
//   {"ev":"frame","type","flags","id","length"}      every frame but data frames, as received
//   {"ev":"error","message":m}       the session failed
//   {"ev":"closed"}                  the connection ended
//
// Three gaps of the peer are bridged here: it expects every chunk it is handed to begin with a
// header and to hold a data frame's whole payload, so the input is cut at frame boundaries; it
// ignores the FIN and RST of the other side, so for offered connections the reframer ends the
// local connection itself when one of them arrives; and it polls for send window, so offered
// connections feed it only what the window holds.
import net from 'node:net';
import { createHash } from 'node:crypto';
import { createInterface } from 'node:readline';
import { Transform } from 'node:stream';
import yamux from 'yamux-js';

const { Client } = yamux;
const HEADER = 12;
const FIN = 4;
const RST = 8;

function emit(event) {
  process.stdout.write(JSON.stringify(event) + '\n');
}

function header(type, flags, id, length) {
  const b = Buffer.alloc(HEADER);
  b.writeUInt8(0, 0);
  b.writeUInt8(type, 1);
  b.writeUInt16BE(flags, 2);
  b.writeUInt32BE(id, 4);
  b.writeUInt32BE(length, 8);
  return b;
}

// Cuts the byte stream at frame boundaries and reports the frames that are not data.
class Reframer extends Transform {
  constructor() {
    super();
    this.pending = Buffer.alloc(0);
  }
  _transform(chunk, encoding, done) {
    this.pending = this.pending.length ? Buffer.concat([this.pending, chunk]) : chunk;
    for (;;) {
      if (this.pending.length < HEADER) break;
      const type = this.pending.readUInt8(1);
      const length = this.pending.readUInt32BE(8);
      const size = HEADER + (type === 0 ? length : 0);
      if (this.pending.length < size) break;
      const flags = this.pending.readUInt16BE(2);
      const id = this.pending.readUInt32BE(4);
      if (flags & (FIN | RST)) endOffered(id, flags & RST);
      if (type !== 0) {
        emit({
          ev: 'frame',
          version: this.pending.readUInt8(0),
          type,
          flags,
          id,
          length,
        });
      }
      this.push(this.pending.subarray(0, size));
      this.pending = this.pending.subarray(size);
    }
    done();
  }
}

const args = process.argv.slice(2);
const sessionPath = args[0];
let offerPath = null;
let keepAliveMs = 0;
for (let i = 1; i < args.length; i += 2) {
  if (args[i] === '--offer') offerPath = args[i + 1];
  else if (args[i] === '--keepalive-ms') keepAliveMs = Number(args[i + 1]);
}

const client = new Client({
  enableKeepAlive: keepAliveMs > 0,
  keepAliveInterval: keepAliveMs / 1000,
  logger: (...parts) => process.stderr.write(parts.join(' ') + '\n'),
});
client.on('error', (err) => emit({ ev: 'error', message: String(err && err.message ? err.message : err) }));

const raw = new Map();
const offered = [];

// The other side closed (or reset) the stream of an offered connection.
function endOffered(id, reset) {
  for (const entry of offered) {
    if (entry.stream.ID() !== id) continue;
    if (reset) entry.conn.destroy();
    else entry.conn.end();
  }
}

// The peer retries a write that finds the send window empty only 100 ms later, which would
// make every large message crawl. So a connection's bytes are handed over no faster than the
// window allows, and the rest waits, with the connection paused, for the next window update.
function carryWithinWindow(conn, stream) {
  const queue = [];
  let ending = false;
  const flush = () => {
    while (queue.length > 0 && stream.sendWindow > 0) {
      const room = stream.sendWindow;
      const head = queue[0];
      if (head.length <= room) {
        queue.shift();
        stream.write(head);
      } else {
        queue[0] = head.subarray(room);
        stream.write(head.subarray(0, room));
      }
    }
    if (queue.length > 0) {
      conn.pause();
      return;
    }
    conn.resume();
    if (ending) {
      ending = false;
      stream.close();
    }
  };
  const increase = stream.incrSendWindow.bind(stream);
  stream.incrSendWindow = (hdr) => {
    increase(hdr);
    flush();
  };
  conn.on('data', (data) => {
    queue.push(data);
    flush();
  });
  conn.on('end', () => {
    ending = true;
    flush();
  });
}

function watchRaw(stream) {
  const state = { bytes: 0, hash: createHash('sha256') };
  raw.set(stream.ID(), { stream, state });
  stream.on('data', (data) => {
    state.bytes += data.length;
    state.hash.update(data);
    emit({ ev: 'data', id: stream.ID(), bytes: state.bytes, sha256: state.hash.copy().digest('hex') });
  });
  stream.on('error', () => {});
}

function pattern(size, seed) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
}

function command(line) {
  let cmd;
  try {
    cmd = JSON.parse(line);
  } catch {
    return;
  }
  switch (cmd.op) {
    case 'open': {
      const stream = client.open();
      watchRaw(stream);
      emit({ ev: 'opened', id: stream.ID() });
      break;
    }
    case 'write':
      raw.get(cmd.id)?.stream.write(Buffer.from(cmd.hex, 'hex'));
      break;
    case 'writepattern':
      raw.get(cmd.id)?.stream.write(pattern(cmd.size, cmd.id));
      break;
    case 'fin':
      raw.get(cmd.id)?.stream.close();
      break;
    case 'close': {
      const entry = offered[cmd.conn];
      if (entry) {
        entry.stream.close();
        entry.conn.destroy();
      }
      break;
    }
    case 'reset': {
      const entry = offered[cmd.conn];
      if (entry) {
        client.push(header(1, 8, entry.stream.ID(), 0));
        entry.stream.forceClose();
        entry.conn.destroy();
      }
      break;
    }
    case 'ping':
      client.ping();
      break;
    case 'raw':
      client.push(Buffer.from(cmd.hex, 'hex'));
      break;
    case 'quit':
      process.exit(0);
  }
}

const socket = net.createConnection(sessionPath);
socket.on('error', (err) => emit({ ev: 'error', message: err.message }));
// The session is over: so is every stream carried in it, as the host's own connections see it.
socket.on('close', () => {
  for (const entry of offered) entry.conn.destroy();
  emit({ ev: 'closed' });
});
socket.on('connect', () => {
  socket.pipe(new Reframer()).pipe(client).pipe(socket);
  if (!offerPath) {
    emit({ ev: 'ready' });
    return;
  }
  const server = net.createServer((conn) => {
    const stream = client.open();
    const k = offered.length;
    offered.push({ stream, conn });
    emit({ ev: 'piped', conn: k, id: stream.ID() });
    stream.on('data', (data) => conn.write(data));
    stream.on('error', () => conn.destroy());
    carryWithinWindow(conn, stream);
    conn.on('error', () => {});
  });
  server.listen(offerPath, () => emit({ ev: 'ready' }));
});

createInterface({ input: process.stdin }).on('line', command).on('close', () => process.exit(0));
