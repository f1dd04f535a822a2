// The real window when the sign-in expires on the platform's side while a long message is
// typed: Enter meets the expiry, the window goes back to the sign-in screen with nothing of the
// message shown, and once the same user is signed in again and the same project open, the
// message is back in the composer as it was typed.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { waitFor } from "./support/window.mjs";
import { PASSPHRASE, PASSWORD, Road } from "./support/road.mjs";

const MESSAGE = Array.from({ length: 50 }, (_, i) => `Point ${String(i + 1).padStart(2, "0")} : vérifier la clause et la reporter au contrat.`)
  .join(" ")
  .slice(0, 2500);

let road;

before(async () => {
  road = await Road.start({ prefix: "telva-expiry-", folderName: "Expiration", files: {} });
});

after(async () => {
  if (road) await road.stop();
});

const inputValue = () => road.page.execute("return document.getElementById('chat-input').value");

test("a message typed when the sign-in expires is back in the composer after the sign-in", async () => {
  await road.run("expiry-draft", async () => {
    const { page, platform } = road;
    await road.enter();
    await road.createDiscussion("Contrats");
    assert.equal(MESSAGE.length, 2500);
    await road.type("#chat-input", MESSAGE);
    assert.equal(await inputValue(), MESSAGE);

    // The platform forgets every token: the application's is no longer valid.
    const state = await platform.control("GET", "/control/state");
    await platform.control("PUT", "/control/state", { ...state, tokens: {} });
    await page.press("\uE007");

    await page.waitShown("#login-form", 30000);
    await waitFor(async () => (await road.text("#login-error")) === "Session expirée, reconnecte-toi.", { what: "the expired sign-in" });
    assert.equal(await inputValue(), "", "nothing of the message behind the sign-in screen");

    await road.type("#login-password", PASSWORD);
    await page.clickOn("#login-button");
    const where = await waitFor(
      () => page.execute(
        "return !document.getElementById('app-screen').hidden ? 'app' : !document.getElementById('vault-unlock-form').hidden ? 'unlock' : null",
      ),
      { timeout: 30000, what: "the application or the unlock card" },
    );
    if (where === "unlock") {
      await road.type("#vault-unlock-passphrase", PASSPHRASE);
      await page.clickOn("#vault-unlock-remember"); // no keychain service in the test session
      await page.clickOn("#vault-unlock-button");
      await page.waitShown("#app-screen", 30000);
    }
    await road.open("Contrats");
    await waitFor(async () => (await inputValue()) === MESSAGE, { what: "the message back in the composer" });
    const sent = await platform.requests("POST", "/v1/chat/completions");
    assert.equal(sent.length, 0, "nothing reached the model");
  });
});
