// Opening a long conversation in the real window (WebKitGTK), against the fake platform.
//
// The application (build/telva-desk, with the page the build bundled into it) runs under Xvfb,
// driven through WebKitWebDriver as in tests/e2e/. Two projects kept on the platform are opened
// in turn from the sidebar: a short one (a question and its answer) and a long one, the
// document-analysis conversation of bench/page/redraw.mjs (30 turns, 900 tool results of five
// passages each). The figure is the time from the switch (the click on the project, when the page
// sends switch_work_session) to the last message drawn (its last answer in the conversation area,
// laid out); it is split into the command (until its reply reaches the page) and the page's own
// work. The command's share includes the fake platform's own time to serve the messages, which is
// given apart (read directly, without the application). The machine's load moves the figures:
// compare runs made one after the other.
//
// Usage: node bench/page/redraw-window.mjs [runs]   (default 5; TELVA_BINARY: another program)
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { conversation } from "./conversation.mjs";
import { Road } from "../../tests/e2e/support/road.mjs";
import { waitFor } from "../../tests/e2e/support/window.mjs";

const RUNS = Number(process.argv[2]) || 5;
const LONG_TURNS = 30;

const PROJECTS = {
  "bench-court": { name: "Court", messages: [
    { id: 1, role: "user", content: "Quel est le préavis ?", created_at: 1748849400 },
    { id: 2, role: "assistant", content: "Le préavis est de **trois mois**.", created_at: 1748849402 },
  ] },
  "bench-long": { name: "Contrats", messages: conversation(LONG_TURNS) },
};

const run = promisify(execFile);

/** The times the fake platform takes to serve the long conversation's messages, read directly. */
async function platformTimes(platform, cid, runs) {
  const { token } = await platform.control("POST", "/control/token", { username: "alice" });
  const env = platform.clientEnv();
  const url = `${platform.url}/sessions/bench-long/conversations/${cid}/messages`;
  const times = [];
  for (let i = 0; i < runs; i++) {
    const { stdout } = await run("curl", [
      "-sS", "-o", "/dev/null", "-w", "%{time_total}", "--cacert", env.AUTH_PROXY_CA, "--cert", env.AUTH_PROXY_CERT,
      "--key", env.AUTH_PROXY_KEY, "-H", `Authorization: Bearer ${token}`, url,
    ]);
    times.push(Number(stdout) * 1000);
  }
  return times;
}

/** The platform's state: both projects, plain (kept before encryption), one conversation each. */
function platformState() {
  const sessions = {};
  const conversations = {};
  const messages = {};
  let n = 0;
  for (const [id, { name, messages: list }] of Object.entries(PROJECTS)) {
    const cid = `c${String(++n).padStart(16, "0")}`;
    sessions[id] = {
      owner: "alice", name, working_dir: "", kind: "discussion", created_at: 1700000000 + n,
      estimated_cost_eur: 0, model: "m", storage: "server",
    };
    conversations[id] = [{
      id: cid, session_id: id, title: name, created_at: 1748849400, updated_at: 1748849400,
      message_count: list.length, estimated_cost_eur: 0,
    }];
    messages[cid] = list;
  }
  return { sessions, conversations, messages };
}

// Installed in the page once: the times of the switch's call, of its reply's arrival (before the
// page reads it) and of the last answer laid out.
const PROBE = `
  const CALL = "telva-bridge:call";
  const REPLY = "telva-bridge:reply";
  const bench = (window.__bench = { expected: 0, callAt: 0, replyAt: 0, drawnAt: 0, reply: null });
  window.addEventListener(CALL, (e) => {
    if (typeof e.detail !== "string" || !e.detail.includes('"switch_work_session"')) return;
    bench.callAt = performance.now();
    bench.reply = '{"id":' + JSON.parse(e.detail).id + ",";
  }, true);
  window.addEventListener(REPLY, (e) => {
    if (bench.reply && !bench.replyAt && typeof e.detail === "string" && e.detail.startsWith(bench.reply)) bench.replyAt = performance.now();
  }, true);
  const log = document.getElementById("chat-log");
  new MutationObserver(() => {
    if (!bench.replyAt || bench.drawnAt || log.querySelectorAll(".msg-assistant").length !== bench.expected) return;
    void log.scrollHeight;
    void document.body.offsetHeight;
    bench.drawnAt = performance.now();
  }).observe(log, { childList: true, subtree: true });
`;

async function open(page, id) {
  const expected = PROJECTS[id].messages.filter((m) => m.role === "assistant" && typeof m.content === "string" && m.content !== "").length;
  await page.execute(
    `Object.assign(window.__bench, { expected: arguments[1], callAt: 0, replyAt: 0, drawnAt: 0, reply: null });
     // Clicked from inside the page: the redraw holds the page, which a driven click would wait on.
     setTimeout(() => document.querySelector('#session-list .session-row[data-session-id="' + arguments[0] + '"]').click(), 0);`,
    id, expected,
  );
  const times = await waitFor(
    () => page.execute("const b = window.__bench; return b.drawnAt > 0 ? b : null;"),
    { timeout: 120000, interval: 20, what: `le projet ${id} dessiné` },
  );
  return { total: times.drawnAt - times.callAt, command: times.replyAt - times.callAt, page: times.drawnAt - times.replyAt };
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return `${sorted[0].toFixed(0)}–${sorted[sorted.length - 1].toFixed(0)} (médiane ${median.toFixed(0)})`;
}

const road = await Road.start({
  prefix: "telva-bench-",
  folderName: "Banc",
  files: {},
  binary: process.env.TELVA_BINARY || undefined,
});
try {
  await road.run("bench-redraw-window", async () => {
    await road.platform.control("PATCH", "/control/state", platformState());
    await road.enter();
    const { page } = road;
    await page.waitShown('#session-list .session-row[data-session-id="bench-long"]');
    await page.execute(PROBE);
    // Once each first: the model catalogue and the first drawing are not measured.
    for (const id of Object.keys(PROJECTS)) await open(page, id);
    const seen = Object.fromEntries(Object.keys(PROJECTS).map((id) => [id, []]));
    for (let i = 0; i < RUNS; i++) for (const id of Object.keys(PROJECTS)) seen[id].push(await open(page, id));
    const tools = PROJECTS["bench-long"].messages.filter((m) => m.role === "tool").length;
    console.log(`real window, ${RUNS} runs, ms from the switch to the last message drawn: min–max (median)`);
    for (const [id, runs] of Object.entries(seen)) {
      const what = id === "bench-long" ? `${LONG_TURNS} turns, ${tools} tool results` : "2 messages";
      console.log(`${what.padEnd(28)} total ${summary(runs.map((r) => r.total))}`);
      console.log(`${"".padEnd(28)} command ${summary(runs.map((r) => r.command))}, page ${summary(runs.map((r) => r.page))}`);
    }
    const served = await platformTimes(road.platform, platformState().conversations["bench-long"][0].id, RUNS);
    console.log(`${"".padEnd(28)} (the fake platform alone serves its messages in ${summary(served)})`);
  });
} finally {
  await road.stop();
}
