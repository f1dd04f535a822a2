// The composer: sending, the busy state and its single notice, stopping, the live progress line,
// keyboard rules and attached images.
import assert from "node:assert/strict";
import { refuse, signInWithPassword, usePage } from "../support/page.mjs";
import {
  assistant,
  conversation,
  conversationRow,
  messages,
  openProject,
  pauseClock,
  project,
  projectAnswers,
  sessionRow,
  user,
  workflowRecord,
} from "../support/projects.mjs";
import { eventually, eventuallyMatches, eventuallyOk } from "../../support/eventually.mjs";

const pageTest = usePage();

const TWO_CONVERSATIONS = {
  conversations: [conversation("c1", "Premier"), conversation("c2", "Second")],
  conversation_id: "c1",
  messages: [],
};

function answers(extra = {}) {
  return projectAnswers([project("p"), project("q")], { p: TWO_CONVERSATIONS }, extra);
}

async function send(app, text) {
  await app.fill("#chat-input", text);
  await app.page.press("#chat-input", "Enter");
}

const statusLines = (app) =>
  app.page.evaluate(() => Array.from(document.querySelectorAll("#chat-status .chat-status-line"), (l) => l.textContent));

pageTest("while an answer is written: one busy notice, nothing sent; Stop cancels once; the reply restores everything", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  const reply = app.hold("send_message");
  await send(app, "  Résume le dossier  ");
  await eventually(
    () => reply.called,
    {
    content: "Résume le dossier",
    workflowId: null,
    workflowTitle: null,
    workflowNote: null,
    images: [],
  },
  );
  await eventually(() => app.text("#chat-log .msg-user .msg-text"), "Résume le dossier");
  await eventually(() => app.locator("#chat-input").inputValue(), "");
  for (const id of ["#chat-input", "#send-button", "#image-button", "#workflow-button", "#logout-button", "#new-project-button"]) {
    await eventually(() => app.isDisabled(id), true, id);
  }
  await eventually(() => app.isDisabled("#auto-approve"), false, "the write-approval box stays usable");
  await eventually(() => app.locator("#logout-button").getAttribute("title"), "Indisponible tant que le traitement en cours n'est pas terminé");
  await eventually(() => app.isVisible("#busy-banner"), true);
  await eventuallyMatches(() => app.locator("#app-screen").getAttribute("class"), /\bapp-busy\b/);

  const before = app.callNames().length;
  await app.click(conversationRow("c2"));
  await app.click(conversationRow("c2"));
  await app.click(sessionRow("q"));
  await app.click("#session-list .conversation-new");
  await app.page.selectOption("#storage-select", "local");
  await app.settle();
  await eventually(async () => app.callNames().slice(before), [], "no command reaches the system");
  await eventually(() => app.locator("#chat-log .busy-notice").count(), 1);
  await eventually(
    () => app.text("#chat-log .busy-notice"),
    "⏳ L'assistant n'a pas fini de répondre. Attends la fin de sa réponse, ou clique sur « ⏹ Arrêter », avant de changer de conversation ou de projet.",
  );
  await eventually(() => app.locator("#storage-select").inputValue(), "server", "the storage choice is put back");

  app.answer("cancel_message", null);
  await app.click("#stop-button");
  await app.waitForCall("cancel_message");
  await app.waitText("#stop-button", "⏳ Arrêt demandé…");
  await eventually(() => app.isDisabled("#stop-button"), true);
  await app.click("#stop-button", { force: true }).catch(() => {});
  await app.page.evaluate(() => document.getElementById("stop-button").click());
  await app.settle();
  await eventually(async () => app.callsOf("cancel_message").length, 1);
  await app.click("#chat-status");
  await eventually(async () => (await statusLines(app)).at(-1).startsWith("Validation requise — Annulation demandée…"), true);
  await app.click(conversationRow("c2"));
  await eventually(async () => app.callsOf("switch_conversation").length, 0, "still busy after Stop, until the reply");

  app.answer("list_conversations", [conversation("c9", "Résumé du dossier"), ...TWO_CONVERSATIONS.conversations]);
  reply.resolve(messages(1748850000, [user("Résume le dossier"), assistant("Voici le **résumé**.")]));
  await app.waitHidden("#stop-button");
  await app.waitForCall("list_conversations");
  await eventually(() => app.locator("#chat-log .busy-notice").count(), 0, "the area is rebuilt from the reply");
  await eventually(() => app.text("#chat-log .msg-assistant .md strong"), "résumé");
  for (const id of ["#chat-input", "#send-button", "#image-button", "#logout-button", "#new-project-button"]) {
    await eventually(() => app.isDisabled(id), false, id);
  }
  await eventually(() => app.locator("#logout-button").getAttribute("title"), "");
  await eventually(() => app.isVisible("#busy-banner"), false);
  await eventually(() => app.isVisible("#chat-status"), false);
  await eventually(() => app.focusedId(), "chat-input");
  await eventuallyOk(async () => app.callsOf("list_work_sessions").length >= 2, "the project list is reloaded for the cost");
  await app.waitText("#project-crumb", "› Résumé du dossier");
  await eventuallyMatches(() => app.locator(conversationRow("c9")).getAttribute("class"), /\bactive\b/);
});

pageTest("progress: labels, one line for repeated events, step and total timers, unfolding", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  await pauseClock(app);
  assert.equal(await app.emit("agent-progress", { stage: "tool", detail: "hors tour" }), 1);
  const reply = app.hold("send_message");
  await send(app, "Bonjour");
  await reply.called;
  await eventually(() => statusLines(app), ["Le modèle réfléchit — Démarrage (étape 0s, total 0s)"]);
  await eventually(() => app.locator("#chat-status").getAttribute("title"), "Cliquer pour voir tout le déroulé");

  await app.page.clock.runFor(2000);
  await app.emit("agent-progress", { stage: "model-response", detail: "2 outils demandés" });
  await app.page.clock.runFor(3000);
  await app.emit("agent-progress", { stage: "model-response", detail: "2 outils demandés" });
  await eventually(() => statusLines(app), ["Réponse du modèle — 2 outils demandés (étape 3s, total 5s)"]);
  await app.emit("agent-progress", { stage: "tool", detail: "lecture de notes.txt" });
  await app.emit("agent-progress", { stage: "approval", detail: "écriture" });
  await app.emit("agent-progress", { stage: "result", detail: "ok" });
  await app.emit("agent-progress", { stage: "plan", detail: "{\"steps\":[]}" });
  await app.emit("agent-progress", "texte seul");
  await app.emit("agent-progress", { stage: "inconnu" });
  await app.page.clock.runFor(1000);
  await eventually(() => statusLines(app), ["Traitement en cours —  (étape 1s, total 6s)"]);

  await app.click("#chat-status");
  await eventually(
    () => statusLines(app),
    [
    "Le modèle réfléchit — Démarrage",
    "Réponse du modèle — 2 outils demandés",
    "Traitement d’un outil — lecture de notes.txt",
    "Validation requise — écriture",
    "Résultat reçu — ok",
    "Traitement en cours —  (étape 1s, total 6s)",
  ],
  );
  await app.click("#chat-status");
  await eventually(async () => (await statusLines(app)).length, 1);

  reply.resolve([]);
  await app.waitHidden("#chat-status");
  await app.emit("agent-progress", { stage: "tool", detail: "après" });
  await eventually(() => app.isVisible("#chat-status"), false);
});

pageTest("keys: Shift+Enter adds a line, Enter while composing does not send, Enter sends", { answers: answers({ send_message: [] }) }, async (app) => {
  await openProject(app, "p");
  await app.click("#chat-input");
  await app.page.keyboard.type("ligne 1");
  await app.page.keyboard.press("Shift+Enter");
  await app.page.keyboard.type("ligne 2");
  await eventually(() => app.locator("#chat-input").inputValue(), "ligne 1\nligne 2");
  await app.page.evaluate(() => {
    document.getElementById("chat-input").dispatchEvent(
      new KeyboardEvent("keydown", { key: "Enter", isComposing: true, bubbles: true, cancelable: true }),
    );
  });
  await app.settle();
  await eventually(async () => app.callsOf("send_message").length, 0);
  await app.page.keyboard.press("Enter");
  assert.equal((await app.waitForCall("send_message")).content, "ligne 1\nligne 2");
  await app.page.keyboard.press("Enter");
  await app.settle();
  await eventually(async () => app.callsOf("send_message").length, 1, "an empty message is not sent");
});

pageTest("a refused message stays shown with the error; an expired sign-in returns to the sign-in screen", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  app.once("send_message", refuse("Erreur : le modèle ne répond pas"));
  await send(app, "Question");
  await app.waitVisible("#chat-log .msg-error");
  await eventually(() => app.text("#chat-log .msg-user .msg-text"), "Question");
  await eventually(() => app.text("#chat-log .msg-error .msg-title"), "⚠️ Un problème est survenu");
  await eventually(() => app.text("#chat-log .msg-error .msg-text"), "Erreur : le modèle ne répond pas");
  await eventually(() => app.locator("#chat-input").inputValue(), "", "the request is not put back");
  await eventually(() => app.isDisabled("#send-button"), false);

  app.once("send_message", refuse("modèle : non authentifié"));
  await send(app, "Encore");
  await app.waitVisible("#login-screen");
  await eventually(() => app.text("#login-error"), "Session expirée, reconnecte-toi.");
  await eventually(() => app.isVisible("#chat-status"), false);
  await app.settle();
  await eventually(async () => app.callsOf("list_conversations").length, 1, "no reload after an expired sign-in");
});

// What the system answers to a message while the project's conversations move to another store.
const HISTORY_MOVING =
  "Les conversations de ce projet sont en train d'être déplacées ou chiffrées : attends la fin de l'opération, puis réessaie.";

pageTest("while the project's conversations move: nothing is sent, the text stays, one notice like the busy one; the system's refusal shows the same way", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  const moving = app.hold("set_project_storage");
  await app.page.selectOption("#storage-select", "local");
  await moving.called;
  await send(app, "Écrit pendant le déplacement");
  await send(app, "Écrit pendant le déplacement");
  await app.settle();
  await eventually(async () => app.callsOf("send_message").length, 0);
  await eventually(() => app.locator("#chat-log .busy-notice").count(), 1);
  await eventually(() => app.text("#chat-log .busy-notice"), `⏳ ${HISTORY_MOVING}`);
  await eventually(() => app.locator("#chat-log .msg-user").count(), 0);
  await eventually(() => app.locator("#chat-input").inputValue(), "Écrit pendant le déplacement");

  moving.resolve(project("p", { storage: "local" }));
  await app.waitForCall("switch_work_session", 2);
  await app.settle();

  // A move the page did not start (the sealing of old data): the system refuses the message.
  app.once("send_message", refuse(HISTORY_MOVING));
  await send(app, "Encore une fois");
  await app.waitForCall("send_message");
  await app.waitVisible("#chat-log .busy-notice");
  await eventually(() => app.text("#chat-log .busy-notice"), `⏳ ${HISTORY_MOVING}`);
  await eventually(() => app.locator("#chat-log .msg-user").count(), 0, "the message was not stored");
  await eventually(() => app.locator("#chat-log .msg-error").count(), 0);
  await eventually(() => app.locator("#chat-input").inputValue(), "Encore une fois");
  await eventually(() => app.isDisabled("#send-button"), false);
});

// ---- Images

/** Puts files made in the page (PNG through a canvas unless `bytes` is given) into the composer. */
function dropImages(app, specs) {
  return app.page.evaluate(async (list) => {
    const files = [];
    for (const spec of list) {
      let blob;
      if (spec.bytes !== undefined) blob = new Blob([new Uint8Array(spec.bytes)], { type: spec.type ?? "image/png" });
      else if (spec.size !== undefined) blob = new Blob([new Uint8Array(spec.size)], { type: "image/png" });
      else {
        const canvas = new OffscreenCanvas(spec.width, spec.height);
        const context = canvas.getContext("2d");
        if (spec.fill === "noise") {
          const data = context.createImageData(spec.width, spec.height);
          let seed = 12345;
          for (let i = 0; i < data.data.length; i++) {
            seed = (seed * 1103515245 + 12345) >>> 0;
            data.data[i] = i % 4 === 3 ? 255 : seed >>> 24;
          }
          context.putImageData(data, 0, 0);
        } else if (spec.fill === "gradient") {
          const g = context.createLinearGradient(0, 0, spec.width, spec.height);
          g.addColorStop(0, "#204080");
          g.addColorStop(1, "#f0c040");
          context.fillStyle = g;
          context.fillRect(0, 0, spec.width, spec.height);
        }
        blob = await canvas.convertToBlob({ type: "image/png" });
      }
      files.push(new File([blob], spec.name, { type: spec.type ?? blob.type }));
    }
    const transfer = new DataTransfer();
    for (const file of files) transfer.items.add(file);
    document.getElementById("chat-log").dispatchEvent(
      new DragEvent("drop", { dataTransfer: transfer, bubbles: true, cancelable: true }),
    );
  }, specs);
}

const trayCount = (app) => app.locator("#image-tray .image-thumb").count();

async function waitPrepared(app, n) {
  await app.until(async () => (await trayCount(app)) === n && (await app.locator("#image-tray .image-preparing").count()) === 0, `${n} image(s) prêtes`);
}

pageTest("images: a fifth is refused with the rest of its batch; too heavy or unreadable files are skipped", { answers: answers({ send_message: [] }) }, async (app) => {
  await openProject(app, "p");
  await dropImages(app, [
    { name: "a.png", width: 4, height: 4 },
    { name: "notes.txt", type: "text/plain", bytes: [65] },
    { name: "lourde.png", size: 30 * 1024 * 1024 + 1 },
    { name: "b.png", width: 4, height: 4 },
    { name: "cassée.png", bytes: [1, 2, 3, 4] },
    { name: "c.png", width: 4, height: 4 },
    { name: "d.png", width: 4, height: 4 },
    { name: "e.png", width: 4, height: 4 },
    { name: "f.png", width: 4, height: 4 },
  ]);
  await app.until(async () => (await app.locator("#chat-log .msg-error").count()) === 3, "three error messages");
  await eventually(async () => (await app.page.evaluate(() => Array.from(document.querySelectorAll("#chat-log .msg-error .msg-text"), (e) => e.textContent))).sort(), [
    "4 images au plus par message : envoie les suivantes dans un autre message.",
    "« cassée.png » : format d’image non lu. Enregistre-la en JPG ou PNG puis réessaie.",
    "« lourde.png » est trop lourde (plus de 30 Mo).",
  ]);
  // The unreadable file held the fourth place while it was being read, so "d.png" was refused.
  await waitPrepared(app, 3);
  await eventually(() => app.page.evaluate(() => Array.from(document.querySelectorAll("#image-tray .image-remove"), (b) => b.getAttribute("aria-label"))), ["Retirer a.png", "Retirer b.png", "Retirer c.png"]);
  await eventually(() => app.locator("#image-tray .image-remove").first().getAttribute("title"), "Retirer cette image");

  await app.click('#image-tray .image-remove[aria-label="Retirer b.png"]');
  await eventually(() => trayCount(app), 2);
  await app.click("#send-button");
  const sent = await app.waitForCall("send_message");
  assert.equal(sent.content, "", "images alone are sent with an empty text");
  assert.equal(sent.images.length, 2);
  for (const url of sent.images) assert.match(url, /^data:image\/jpeg;base64,/);
  await eventually(() => trayCount(app), 0);
});

pageTest("images: a large photo is resized per the schedule; a transparent PNG is sent on white", { answers: answers() }, async (app) => {
  await openProject(app, "p");
  const reply = app.hold("send_message");
  await dropImages(app, [
    { name: "photo.png", width: 6000, height: 4000, fill: "gradient" },
    { name: "bruit.png", width: 2400, height: 1600, fill: "noise" },
    { name: "transparente.png", width: 10, height: 10, fill: "none" },
  ]);
  await waitPrepared(app, 3);
  await app.fill("#chat-input", "Regarde");
  await app.click("#send-button");
  const { images } = await reply.called;
  const measured = await app.page.evaluate(async (urls) => {
    const out = [];
    for (const url of urls) {
      const img = new Image();
      img.src = url;
      await img.decode();
      const canvas = new OffscreenCanvas(img.naturalWidth, img.naturalHeight);
      const context = canvas.getContext("2d");
      context.drawImage(img, 0, 0);
      const [r, g, b] = context.getImageData(0, 0, 1, 1).data;
      out.push({ width: img.naturalWidth, height: img.naturalHeight, length: url.length, pixel: [r, g, b] });
    }
    return out;
  }, images);
  assert.deepEqual([measured[0].width, measured[0].height], [1600, 1067]);
  assert.ok(measured[2].pixel.every((c) => c >= 250), `white background: ${measured[2].pixel}`);
  assert.deepEqual([measured[2].width, measured[2].height], [10, 10], "small images keep their size");

  // The noisy picture: the first scheduled size whose export fits, as this browser encodes it.
  const expected = await app.page.evaluate(async () => {
    const schedule = [[1600, 0.85], [1280, 0.75], [1024, 0.65], [819, 0.6]];
    const canvas = new OffscreenCanvas(2400, 1600);
    const context = canvas.getContext("2d");
    const data = context.createImageData(2400, 1600);
    let seed = 12345;
    for (let i = 0; i < data.data.length; i++) {
      seed = (seed * 1103515245 + 12345) >>> 0;
      data.data[i] = i % 4 === 3 ? 255 : seed >>> 24;
    }
    context.putImageData(data, 0, 0);
    const lengths = [];
    for (const [side, quality] of schedule) {
      const w = side;
      const h = Math.round((1600 * side) / 2400);
      const c = document.createElement("canvas");
      c.width = w;
      c.height = h;
      const cx = c.getContext("2d");
      cx.fillStyle = "#fff";
      cx.fillRect(0, 0, w, h);
      cx.drawImage(canvas, 0, 0, w, h);
      const url = c.toDataURL("image/jpeg", quality);
      lengths.push(url.length);
      if (url.length <= 900000) return { side, lengths };
    }
    return { side: 819, lengths };
  });
  assert.ok(expected.lengths[0] > 900000, `the noisy picture must not fit at 1600 px (${expected.lengths})`);
  assert.equal(measured[1].width, expected.side, `schedule lengths ${expected.lengths}`);
  assert.ok(measured[1].length <= 900000 || expected.side === 819);
  reply.resolve([]);
});

pageTest("paste: text copied along with a picture pastes as text; a picture alone joins the tray", { answers: answers({ send_message: [] }) }, async (app) => {
  await openProject(app, "p");
  // Answers whether the page let the paste through (true) or took it for the tray (false).
  const paste = (clip) =>
    app.page.evaluate(async ({ text, image }) => {
      const transfer = new DataTransfer();
      if (text !== undefined) transfer.setData("text/plain", text);
      if (image) {
        const canvas = new OffscreenCanvas(4, 4);
        canvas.getContext("2d").fillRect(0, 0, 4, 4);
        const blob = await canvas.convertToBlob({ type: "image/png" });
        transfer.items.add(new File([blob], "", { type: "image/png" }));
      }
      const event = new ClipboardEvent("paste", { clipboardData: transfer, bubbles: true, cancelable: true });
      return document.getElementById("chat-input").dispatchEvent(event);
    }, clip);

  const cases = [
    { what: "cells of a spreadsheet, which also carry a picture", clip: { text: "A1\tB1", image: true }, passes: true, tray: 0 },
    { what: "plain text", clip: { text: "bonjour" }, passes: true, tray: 0 },
    { what: "a screenshot", clip: { image: true }, passes: false, tray: 1 },
    { what: "nothing usable", clip: {}, passes: true, tray: 1 },
  ];
  for (const { what, clip, passes, tray } of cases) {
    await eventually(() => paste(clip), passes, what);
    await waitPrepared(app, tray);
  }
  await eventually(() => app.page.evaluate(() => Array.from(document.querySelectorAll("#image-tray .image-remove"), (b) => b.getAttribute("aria-label"))), ["Retirer Image collée"]);
  await app.click("#send-button");
  const sent = await app.waitForCall("send_message");
  assert.deepEqual([sent.content, sent.images.length], ["", 1]);
});

pageTest(
  "images: attached images stay through a project switch and a storage change, and go when the project closes",
  { answers: answers({ delete_work_session: null }) },
  async (app) => {
    await openProject(app, "p");
    await dropImages(app, [{ name: "a.png", width: 4, height: 4 }]);
    await waitPrepared(app, 1);

    await openProject(app, "q", { signIn: false });
    await eventually(() => trayCount(app), 1, "switching project keeps the images");

    app.once("set_project_storage", project("q", { storage: "local" }));
    await app.page.selectOption("#storage-select", "local");
    await app.waitForCall("set_project_storage");
    await app.waitForCall("switch_work_session", 3);
    await app.settle();
    await eventually(() => trayCount(app), 1, "a storage change keeps the images");

    await app.page.hover(sessionRow("q"));
    await app.click(`${sessionRow("q")} .session-delete`);
    await app.waitVisible("#delete-dialog");
    await app.click("#delete-yes");
    await app.waitHidden("#delete-dialog");
    await app.waitVisible("#welcome");
    await eventually(() => trayCount(app), 0, "closing the project drops them");
    await openProject(app, "p", { signIn: false });
    await eventually(() => trayCount(app), 0);
    await app.click("#send-button");
    await app.settle();
    await eventually(async () => app.callsOf("send_message").length, 0, "nothing left to send");
  },
);

pageTest(
  "sign-out forgets the draft: the next user finds the composer, the images and the workflow empty",
  { answers: answers({ list_workflows: [workflowRecord("w1", { title: "Factures" })], workflow_sharing_status: null }) },
  async (app) => {
    await openProject(app, "p");
    await app.fill("#chat-input", "Brouillon confidentiel d'alice");
    await dropImages(app, [{ name: "a.png", width: 4, height: 4 }]);
    await waitPrepared(app, 1);
    await app.click("#workflow-button");
    await app.click('#workflow-menu .wf-menu-item[data-workflow-id="w1"]');
    await app.waitVisible("#workflow-chip");

    await app.click("#logout-button");
    await app.waitVisible("#login-form");
    app.answer("login", { expires_at: 1767225600, username: "bruno" });
    await signInWithPassword(app, "bruno", "secret-2");
    await app.waitVisible("#app-screen");
    await app.waitText("#sidebar-username", "bruno");
    await openProject(app, "p", { signIn: false });

    await eventually(() => app.locator("#chat-input").inputValue(), "", "no text of the previous user");
    await eventuallyOk(async () => (await app.locator("#chat-input").boundingBox()).height > 10, "the emptied field keeps its height");
    await eventually(() => trayCount(app), 0, "no image of the previous user");
    await eventually(() => app.isVisible("#workflow-chip"), false, "no workflow of the previous user");
    await eventually(
      () => app.locator("#chat-input").getAttribute("placeholder"),
      "Écris ta demande… (Maj+Entrée pour aller à la ligne, Ctrl+V pour coller une image)",
    );
    await app.click("#send-button");
    await app.settle();
    await eventually(async () => app.callsOf("send_message").length, 0, "nothing left to send");
  },
);

// What becomes of the draft (text, an image, a workflow) when the sign-in goes, by how it goes
// and by who signs in next: only its own user gets it back, in the project it was written in.
const DRAFT = "Brouillon d'alice :\n" + "une longue demande ".repeat(40).trim();
const LOSSES = [
  ["a send meets the expired sign-in", true, async (app) => {
    app.once("send_message", refuse("modèle : non authentifié"));
    await app.page.press("#chat-input", "Enter");
    await app.waitForCall("send_message");
  }],
  ["another command meets it", true, async (app) => {
    app.once("switch_work_session", refuse("non authentifié"));
    await app.click(sessionRow("q"));
  }],
  ["« Déconnexion »", false, async (app) => {
    await app.click("#logout-button");
  }],
];
const NEXT_USERS = [["the same user", "alice", true], ["another user", "bruno", false]];

for (const [loss, lossKeeps, lose] of LOSSES) {
  for (const [who, username, sameUser] of NEXT_USERS) {
    pageTest(
      `draft: ${loss}, then ${who} signs in and opens the project`,
      {
        answers: answers({
          list_workflows: [workflowRecord("w1", { title: "Factures" })],
          workflow_sharing_status: null,
          send_message: [],
        }),
      },
      async (app) => {
        await openProject(app, "p");
        await app.fill("#chat-input", DRAFT);
        await dropImages(app, [{ name: "a.png", width: 4, height: 4 }]);
        await waitPrepared(app, 1);
        await app.click("#workflow-button");
        await app.click('#workflow-menu .wf-menu-item[data-workflow-id="w1"]');
        await app.waitVisible("#workflow-chip");

        await lose(app);
        await app.waitVisible("#login-form");
        // Nothing of the draft stays in the page while the sign-in screen is up.
        assert.equal(await app.locator("#chat-input").inputValue(), "", "no text behind the sign-in screen");
        assert.equal(await trayCount(app), 0, "no image behind the sign-in screen");
        assert.equal(await app.locator("#workflow-chip").isVisible(), false);

        app.answer("login", { expires_at: 1767225600, username });
        await signInWithPassword(app, username, "secret-2");
        await app.waitVisible("#app-screen");
        await app.waitText("#sidebar-username", username);
        await openProject(app, "p", { signIn: false });

        if (lossKeeps && sameUser) {
          await app.until(async () => (await app.locator("#chat-input").inputValue()) === DRAFT, "the text given back");
          await waitPrepared(app, 1);
          await app.waitVisible("#workflow-chip");
          await eventually(() => app.text("#workflow-chip-text"), "▶ Workflow : Factures");
          const before = app.callsOf("send_message").length;
          await app.click("#send-button");
          const sent = await app.waitForCall("send_message", before + 1);
          assert.deepEqual([sent.workflowId, sent.workflowNote, sent.images.length], ["w1", DRAFT, 1]);
        } else {
          await app.settle();
          assert.equal(await app.locator("#chat-input").inputValue(), "", "no text of the draft");
          assert.equal(await trayCount(app), 0, "no image of the draft");
          assert.equal(await app.isVisible("#workflow-chip"), false, "no workflow of the draft");
        }
      },
    );
  }
}
