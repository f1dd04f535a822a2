// A newcomer's way to a platform that demands this computer's certificate at the handshake, set
// up the way the README's "First start" gives: the settings in config.json (one from the
// environment), one piece at a time. What the sign-in and the set-up card say names the setting
// to mend, by the name it was given; none of it blames the network.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs/promises";
import path from "node:path";
import { ARTIFACTS, APP_ID, Driver, makeHome, waitFor } from "./support/window.mjs";
import { FakePlatform } from "./support/platform.mjs";
import { eventually } from "../support/eventually.mjs";

const PASSWORD = "mot-de-passe-1";
const SERVER_UNVERIFIED =
  " — ce poste ne peut pas vérifier le certificat de la plateforme : vérifie le réglage auth_proxy_ca, l'autorité de certification fournie par ton organisation";
const CERTIFICATE_REFUSED =
  " — le certificat de ce poste manque ou a été refusé par la plateforme : vérifie les réglages auth_proxy_cert et auth_proxy_key";
const NETWORK_BLAMED = /injoignable|instable/;

describe("sign-in with the certificate settings of a first start", () => {
  let platform;
  let base;

  before(async () => {
    base = await makeHome("telva-certs-");
    platform = await FakePlatform.start(base.base);
    await platform.control("POST", "/control/reset");
    await platform.control("PATCH", "/control/state", { users: { alice: { password: PASSWORD } } });
    // As the organisation's server does: a certificate is demanded at the handshake, and a
    // connection refused is reset at once (its alert then mostly lost).
    await platform.control("POST", "/control/config", { client_cert: "handshake", refusal: "reset" });
  });

  after(async () => {
    if (platform) await platform.stop();
    if (base) await fs.rm(base.base, { recursive: true, force: true });
  });

  const pki = (name) => path.join(platform.pki, name);
  const missingKey = () => path.join(base.base, "absent", "poste.key");
  const loginFailure = () => `Échec de connexion : connexion à la gateway : échec de la requête POST ${platform.url}/auth/login (cause : `;

  // config: the members of config.json; env: the application's own environment. card: the
  // set-up card's error line (none: the sign-in form is shown at start); signIn: what every
  // attempt answers, {starts, ends} or the exact text; attempts: how many are made.
  const CASES = [
    {
      what: "the address only: the server's certificate cannot be verified",
      config: () => ({ auth_proxy_url: platform.url }),
      signIn: () => ({ starts: loginFailure(), ends: SERVER_UNVERIFIED }),
    },
    {
      what: "the authority only: the platform asks for the certificate that is missing",
      config: () => ({ auth_proxy_url: platform.url, auth_proxy_ca: pki("ca.pem") }),
      signIn: () => ({ starts: loginFailure(), ends: CERTIFICATE_REFUSED }),
    },
    {
      what: "a certificate of another authority: refused, every time",
      config: () => ({
        auth_proxy_url: platform.url,
        auth_proxy_ca: pki("ca.pem"),
        auth_proxy_cert: pki("other-client.pem"),
        auth_proxy_key: pki("other-client.key"),
      }),
      signIn: () => ({ starts: loginFailure(), ends: CERTIFICATE_REFUSED }),
      attempts: 5,
    },
    {
      what: "a wrong key path: the card shows the file, and signing in says the same",
      config: () => ({
        auth_proxy_url: platform.url,
        auth_proxy_ca: pki("ca.pem"),
        auth_proxy_cert: pki("client.pem"),
        auth_proxy_key: missingKey(),
      }),
      card: () => `lecture de la clé du poste : auth_proxy_key : ${missingKey()} introuvable`,
    },
    {
      what: "a wrong key path from the environment: named by its variable",
      config: () => ({ auth_proxy_url: platform.url, auth_proxy_ca: pki("ca.pem"), auth_proxy_cert: pki("client.pem") }),
      env: () => ({ AUTH_PROXY_KEY: missingKey() }),
      card: () => `lecture de la clé du poste : AUTH_PROXY_KEY : ${missingKey()} introuvable`,
    },
    {
      what: "everything right: signed in",
      config: () => ({
        auth_proxy_url: platform.url,
        auth_proxy_ca: pki("ca.pem"),
        auth_proxy_cert: pki("client.pem"),
        auth_proxy_key: pki("client.key"),
      }),
    },
  ];

  for (const c of CASES) {
    test(c.what, { timeout: 120000 }, async () => {
      const dirs = await makeHome("telva-certs-case-");
      const appDir = path.join(dirs.data, APP_ID);
      await fs.mkdir(appDir, { recursive: true, mode: 0o700 });
      await fs.writeFile(path.join(appDir, "config.json"), JSON.stringify(c.config()));
      const driver = await new Driver(dirs, { env: c.env ? c.env() : {} }).start();
      let page;
      const text = (css) => page.execute("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css);
      const shown = (css) => page.execute("const e = document.querySelector(arguments[0]); return !!e && e.getClientRects().length > 0;", css);
      const seen = [];

      // One sign-in attempt from the password form: its answer, once the page shows one.
      const signIn = async () => {
        await page.execute("const e = document.getElementById('login-error'); e.textContent = ''; e.hidden = true;");
        await page.clickOn("#login-button");
        await waitFor(
          async () => (await shown("#vault-setup-form")) || ((await shown("#login-error")) && (await text("#login-error"))),
          { timeout: 30000, what: "the answer to the sign-in" },
        );
        return (await shown("#login-error")) ? text("#login-error") : null;
      };

      try {
        page = await driver.newSession();
        if (c.card) {
          // The card: the file's error, the address kept, no question about the address.
          await page.waitShown("#enroll-form");
          await waitFor(async () => (await text("#enroll-error")) === c.card(), { what: "the set-up error on the card" });
          seen.push(await text("#enroll-form"));
          await eventually(() => shown("#enroll-setup-intro"), true);
          await eventually(() => shown("#enroll-intro"), false, "the card does not ask for the address");
          await eventually(() => page.execute("return document.getElementById('enroll-url').value"), platform.url);
          await page.clickOn("#enroll-cancel");
        }
        await page.waitShown("#login-form");
        await waitFor(async () => /^Version \S+\.$/.test((await text("#login-status")) ?? ""), { what: "the version" });
        // The page gives the focus to the empty user name once it has started: typed after that.
        await waitFor(() => page.execute("return document.activeElement?.id === 'login-username'"), { what: "the focus" });
        await page.type(await page.find("#login-username"), "alice");
        await page.type(await page.find("#login-password"), PASSWORD);
        assert.equal(await page.execute("return document.getElementById('login-username').value"), "alice");

        if (!c.card && !c.signIn) {
          assert.equal(await signIn(), null);
          await page.waitShown("#vault-setup-form");
          return;
        }
        for (let attempt = 1; attempt <= (c.attempts ?? 1); attempt++) {
          const answer = await signIn();
          seen.push(answer);
          if (c.card) {
            assert.equal(answer, `Échec de connexion : ${c.card()}`, `attempt ${attempt}`);
          } else {
            const { starts, ends } = c.signIn();
            assert.ok(answer.startsWith(starts) && answer.endsWith(ends), `attempt ${attempt}: ${answer}`);
          }
        }
        for (const said of seen) assert.doesNotMatch(said, NETWORK_BLAMED);
      } catch (error) {
        if (page) {
          const name = c.what.replace(/[^a-z]+/gi, "-");
          await page.screenshot(path.join(ARTIFACTS, `certificates-${name}-failure.png`)).catch(() => {});
        }
        error.message += `\n--- application:\n${driver.log.slice(-3000)}`;
        throw error;
      } finally {
        if (page) await page.close().catch(() => {});
        await driver.stop();
        await fs.rm(dirs.base, { recursive: true, force: true });
      }
    });
  }
});
