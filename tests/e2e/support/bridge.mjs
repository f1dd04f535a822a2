// The platform's end of the file bridge for the real-window tests: a websocket server on
// 127.0.0.1 (the application dials it through GATEWAY_URL "ws://…") that sends the application
// requests and hands back its replies. Only what the bridge uses: one connection at a time, text
// frames no larger than 64 KiB from the server, masked frames from the application.
import http from "node:http";
import crypto from "node:crypto";
import { waitFor } from "./window.mjs";

const GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

export class FakeBridge {
  static async start() {
    const bridge = new FakeBridge();
    await new Promise((resolve) => bridge.server.listen(0, "127.0.0.1", resolve));
    return bridge;
  }

  constructor() {
    this.socket = null;
    this.buffer = Buffer.alloc(0);
    this.waiting = new Map();
    this.next = 1;
    this.server = http.createServer((_req, res) => res.writeHead(404).end());
    this.server.on("upgrade", (req, socket) => {
      const accept = crypto.createHash("sha1").update(req.headers["sec-websocket-key"] + GUID).digest("base64");
      socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
      if (this.socket) this.socket.destroy();
      this.socket = socket;
      this.buffer = Buffer.alloc(0);
      socket.on("data", (chunk) => this.#receive(chunk));
      socket.on("close", () => {
        if (this.socket === socket) this.socket = null;
      });
      socket.on("error", () => {});
    });
  }

  /** GATEWAY_URL for the application. */
  get url() {
    return `ws://127.0.0.1:${this.server.address().port}/`;
  }

  #receive(chunk) {
    this.buffer = Buffer.concat([this.buffer, chunk]);
    for (;;) {
      if (this.buffer.length < 2) return;
      const opcode = this.buffer[0] & 0x0f;
      let length = this.buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        offset = 10;
      }
      const masked = (this.buffer[1] & 0x80) !== 0;
      const end = offset + (masked ? 4 : 0) + length;
      if (this.buffer.length < end) return;
      const payload = Buffer.from(this.buffer.subarray(end - length, end));
      if (masked) {
        const mask = this.buffer.subarray(offset, offset + 4);
        for (let i = 0; i < payload.length; i++) payload[i] ^= mask[i % 4];
      }
      this.buffer = this.buffer.subarray(end);
      if (opcode !== 1) continue;
      const reply = JSON.parse(payload.toString("utf8"));
      const resolve = this.waiting.get(reply.id);
      this.waiting.delete(reply.id);
      if (resolve) resolve(reply);
    }
  }

  /** Sends {id, method, params} and resolves with the application's reply {id, result|error}. */
  async request(method, params) {
    await waitFor(() => this.socket !== null, { timeout: 20000, what: "la connexion du pont" });
    const id = String(this.next++);
    const text = Buffer.from(JSON.stringify({ id, method, params }), "utf8");
    const head = text.length < 126 ? Buffer.from([0x81, text.length]) : Buffer.from([0x81, 126, text.length >> 8, text.length & 0xff]);
    let timer;
    const answered = new Promise((resolve, reject) => {
      this.waiting.set(id, resolve);
      timer = setTimeout(() => reject(new Error(`le pont n'a pas répondu à ${method}`)), 20000);
    });
    this.socket.write(Buffer.concat([head, text]));
    try {
      return await answered;
    } finally {
      clearTimeout(timer);
      this.waiting.delete(id);
    }
  }

  async stop() {
    if (this.socket) this.socket.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }
}
