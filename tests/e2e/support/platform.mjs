// The fake platform (tests/support/fake_platform.py) for the real-window tests: started with a
// fresh test PKI, scripted through its control port, stopped with the test.
import { spawn, execFile } from "node:child_process";
import path from "node:path";
import { promisify } from "node:util";
import { ROOT, waitFor } from "./window.mjs";

const run = promisify(execFile);
const READY_MS = 20000;

export class FakePlatform {
  /** Makes the PKI under `dir` and starts the platform; resolves once it listens. */
  static async start(dir) {
    const pki = path.join(dir, "pki");
    await run("bash", [path.join(ROOT, "tests", "support", "make_pki.sh"), pki]);
    const platform = new FakePlatform(pki);
    await platform.#launch();
    return platform;
  }

  constructor(pki) {
    this.pki = pki;
    this.log = "";
    this.child = null;
    this.apiPort = 0;
    this.controlPort = 0;
  }

  async #launch() {
    this.child = spawn("python3", [path.join(ROOT, "tests", "support", "fake_platform.py"), "--pki", this.pki], {
      stdio: ["pipe", "pipe", "pipe"],
    });
    let out = "";
    this.child.stdout.on("data", (chunk) => {
      out += chunk.toString();
    });
    this.child.stderr.on("data", (chunk) => {
      this.log += chunk.toString();
      if (this.log.length > 100000) this.log = this.log.slice(-50000);
    });
    const ready = await waitFor(() => {
      if (this.child.exitCode !== null) throw new Error(`la plateforme factice s'est arrêtée :\n${this.log}`);
      const line = out.split("\n").find((l) => l.startsWith("READY "));
      return line ? JSON.parse(line.slice(6)) : null;
    }, { timeout: READY_MS, what: "la plateforme factice" });
    this.apiPort = ready.api_port;
    this.controlPort = ready.control_port;
  }

  get url() {
    return `https://127.0.0.1:${this.apiPort}`;
  }

  /** The application's environment that trusts the platform and presents the client certificate. */
  clientEnv() {
    return {
      AUTH_PROXY_CA: path.join(this.pki, "ca.pem"),
      AUTH_PROXY_CERT: path.join(this.pki, "client.pem"),
      AUTH_PROXY_KEY: path.join(this.pki, "client.key"),
    };
  }

  async control(method, route, body) {
    const res = await fetch(`http://127.0.0.1:${this.controlPort}${route}`, {
      method,
      headers: body === undefined ? {} : { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${route} : ${res.status} ${text}`);
    return text === "" ? null : JSON.parse(text);
  }

  /** The recorded requests whose path is `route` (exact) and method `method`. */
  async requests(method, route) {
    const { requests } = await this.control("GET", "/control/requests");
    return requests.filter((r) => r.method === method && r.path === route);
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const exited = new Promise((resolve) => this.child.once("exit", resolve));
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 5000);
    await exited;
    clearTimeout(timer);
  }
}
