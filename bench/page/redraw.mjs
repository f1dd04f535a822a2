// Redrawing a long conversation in the page, in headless Chromium.
//
// A document-analysis conversation: each turn reads TOOL_CALLS_PER_TURN passages of the project's
// documents, one tool call per model step, then answers citing some of them. The page opens the
// project whose stored conversation it is; the figure is the time of the page's own work once
// the command has answered (reading the passages of every result, drawing every bubble, the
// source chips and the folded lists of sources and action logs, whose content is made when the
// user unfolds them, up to the layout), measured inside the page. Sizes grow with the number of
// turns, so the time per tool result tells whether the cost follows the results. The machine's
// load moves the figures a lot: compare runs made one after the other.
//
// Usage: node bench/page/redraw.mjs [turns...]   (default: 8 15 30)
import { chromium } from "playwright-core";
import { pageFile } from "../../tests/ui/support/page.mjs";
import { conversation } from "./conversation.mjs";

const ORIGIN = "https://telva-desk.test";
const RUNS = Number(process.env.RUNS) || 3;

// The window's object, answering from a table kept in the page: the conversation is handed over
// once, before the measure, and the measure starts when switch_work_session answers.
function fakeDesk() {
  const answers = {
    get_status: { auth_proxy_url: "https://plateforme.exemple.fr:8446", enrolled: true, port: 8765, version: "0.0.0", working_dir: null },
    auth_config: { oidc: false },
    login: { expires_at: 1767225600, username: "alice" },
    get_account: { encryption: { default_storage: "server" }, needs_email: false, mail_enabled: false },
    vault_status: { migration_needed: false, state: "unlocked" },
    device_key_remembered: false,
    list_work_sessions: [{ id: "p", name: "Contrats", working_dir: "", kind: "discussion", model: "deepseek-v4.1-flash", storage: "server", estimated_cost_eur: 0 }],
    list_models: [],
    list_conversations: [],
  };
  window.__bench = { answers, t0: 0, t1: 0 };
  Object.defineProperty(window, "telvaDesk", {
    value: Object.freeze({
      invoke(name) {
        if (name !== "switch_work_session") return Promise.resolve(answers[name] ?? null);
        return Promise.resolve().then(() => {
          window.__bench.t0 = performance.now();
          setTimeout(() => {
            void document.body.offsetHeight;
            window.__bench.t1 = performance.now();
          }, 0);
          return answers.switch_work_session;
        });
      },
    }),
  });
}

async function measure(browser, messages) {
  const context = await browser.newContext({ locale: "fr-FR", timezoneId: "Europe/Paris", viewport: { width: 1000, height: 720 } });
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    const file = url.origin === ORIGIN ? await pageFile(decodeURIComponent(url.pathname).replace(/^\/+/, "") || "index.html") : null;
    if (!file) return route.abort();
    return route.fulfill({ status: 200, contentType: file.type, body: file.body });
  });
  await context.addInitScript(fakeDesk);
  const page = await context.newPage();
  page.setDefaultTimeout(0);
  await page.goto(`${ORIGIN}/index.html`);
  await page.fill("#login-username", "alice");
  await page.fill("#login-password", "secret");
  await page.click("#login-button");
  await page.waitForSelector('#session-list .session-row[data-session-id="p"]');
  await page.evaluate((m) => {
    window.__bench.answers.switch_work_session = { conversations: [], conversation_id: "c", messages: m };
  }, messages);
  // Clicked from inside the page: the redraw blocks the page, which a driven click would time out on.
  await page.$eval('#session-list .session-row[data-session-id="p"]', (row) => row.click());
  await page.waitForFunction(() => window.__bench.t1 > 0, null, { timeout: 600_000 });
  const ms = await page.evaluate(() => window.__bench.t1 - window.__bench.t0);
  const drawn = await page.evaluate(() => document.querySelectorAll("#chat-log .msg-assistant").length);
  await context.close();
  return { ms, drawn };
}

const turnsList = process.argv.slice(2).map(Number).filter((n) => n > 0);
const browser = await chromium.launch({ executablePath: process.env.TELVA_CHROMIUM || "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
try {
  console.log("turns  results  size (MB)  redraw (ms, best of runs)  ms per result");
  for (const turns of turnsList.length > 0 ? turnsList : [8, 15, 30]) {
    const messages = conversation(turns);
    const results = messages.filter((m) => m.role === "tool").length;
    const size = Buffer.byteLength(JSON.stringify(messages)) / 1e6;
    let best = Infinity;
    for (let i = 0; i < RUNS; i++) {
      const { ms, drawn } = await measure(browser, messages);
      if (drawn !== turns) throw new Error(`${drawn} answers drawn, ${turns} expected`);
      best = Math.min(best, ms);
    }
    console.log(
      `${String(turns).padStart(5)}  ${String(results).padStart(7)}  ${size.toFixed(1).padStart(9)}  ${best.toFixed(0).padStart(22)}  ${(best / results).toFixed(3).padStart(13)}`,
    );
  }
} finally {
  await browser.close();
}
