// The composer: the message field, images, the write-approval box, sending, stopping, the live
// progress line and the busy state during a turn.

import { handleAuthError, invoke, logFailure } from "../bridge.js";
import { appendMessage, appendWorkflowLaunch, clearChat, renderConversation, showBusyNotice } from "../chat.js";
import { $, button, el, focusLater, on, onSubmit, showElement } from "../dom.js";
import { IMAGE_SOURCE_MAX_BYTES, IMAGE_TARGET_CHARS, imageSchedule, isSafeImageUrl, MAX_IMAGES_PER_MESSAGE, scaledSize } from "../images.js";
import { planEventState, workflowMessage, workflowObjective, workflowTitle } from "../plan.js";
import { progressLines } from "../progress.js";
import { refreshConversations, refreshSessions } from "../sessions.js";
import { setPendingWorkflow, setTurnRunning, setWorkflowPanel, state, subscribe } from "../state.js";
import { errorText, isAuthError, VAULT_LOCKED } from "../texts.js";

/** The system's answer to a message while the project's conversations move to another store. */
const HISTORY_MOVING =
  "Les conversations de ce projet sont en train d'être déplacées ou chiffrées : attends la fin de l'opération, puis réessaie.";
/** The system's answer to a message after a change of storage mode whose outcome is unknown. */
const HISTORY_UNSETTLED =
  "Le changement de mode de conservation de ce projet n'a pas pu être confirmé : rien n'a été enregistré. Rouvre le projet pour terminer ce changement, puis réessaie.";
/** Answers that refuse a message before anything of it is stored. */
const REFUSED_BEFORE_STORING = [HISTORY_MOVING, HISTORY_UNSETTLED];

function setComposerEnabled() {
  const enabled = state.activeSession != null && !state.turnRunning;
  for (const id of ["chat-input", "image-button", "send-button", "workflow-button"]) $(id).disabled = !enabled;
}

function setChatInput(text) {
  const input = $("chat-input");
  input.value = text;
  state.draftText = text;
  autoGrowTextarea(input);
}

const COMPOSER_MAX_LINES = 8;

/** Height from the content plus the borders, up to about eight lines; then it scrolls. */
function autoGrowTextarea(field) {
  field.style.height = "auto";
  const style = getComputedStyle(field);
  const borders = field.offsetHeight - field.clientHeight;
  const line = parseFloat(style.lineHeight) || parseFloat(style.fontSize) * 1.45 || 22;
  const padding = (parseFloat(style.paddingTop) || 0) + (parseFloat(style.paddingBottom) || 0);
  const max = line * COMPOSER_MAX_LINES + padding + borders;
  const wanted = field.scrollHeight + borders;
  field.style.height = `${Math.min(wanted, max)}px`;
  field.style.overflowY = wanted > max ? "auto" : "hidden";
}

function onComposerKeyDown(event) {
  if (event.key !== "Enter" || event.shiftKey) return;
  if (event.isComposing || event.keyCode === 229) return;
  event.preventDefault();
  if (!$("send-button").disabled) $("composer").requestSubmit();
}

function renderImageTray() {
  const tray = $("image-tray");
  const items = state.pendingImages.map((entry) => {
    const thumb = el("div", "image-thumb");
    if (entry.preparing || !entry.url) thumb.append(el("span", "image-preparing", "…"));
    else {
      const img = el("img");
      img.src = entry.url;
      img.alt = entry.name;
      thumb.append(img);
    }
    const remove = button("image-remove", "✕");
    remove.title = "Retirer cette image";
    remove.setAttribute("aria-label", `Retirer ${entry.name}`);
    remove.addEventListener("click", () => {
      state.pendingImages = state.pendingImages.filter((other) => other !== entry);
      renderImageTray();
    });
    thumb.append(remove);
    return thumb;
  });
  tray.replaceChildren(...items);
  tray.hidden = items.length === 0;
}

function clearPendingImages() {
  state.pendingImages = [];
  const tray = $("image-tray");
  if (tray) renderImageTray();
}

function addImageFiles(fileList) {
  const files = Array.from(fileList ?? []).filter((file) => String(file?.type ?? "").startsWith("image/"));
  if (files.length === 0) return;
  for (const file of files) {
    if (state.pendingImages.length >= MAX_IMAGES_PER_MESSAGE) {
      appendMessage(
        "error",
        `${MAX_IMAGES_PER_MESSAGE} images au plus par message : envoie les suivantes dans un autre message.`,
      );
      break;
    }
    const name = file.name ? String(file.name) : "Image collée";
    if (file.size > IMAGE_SOURCE_MAX_BYTES) {
      appendMessage("error", `« ${name} » est trop lourde (plus de 30 Mo).`);
      continue;
    }
    const entry = { url: null, name, preparing: true };
    state.pendingImages.push(entry);
    void prepareImage(file, entry);
  }
  renderImageTray();
  if (!$("chat-input").disabled) $("chat-input").focus();
}

async function decodeImage(file) {
  if (typeof createImageBitmap === "function") {
    try {
      return await createImageBitmap(file);
    } catch {
      // Some formats only decode through an image element.
    }
  }
  const url = URL.createObjectURL(file);
  try {
    const img = new Image();
    img.src = url;
    await img.decode();
    return img;
  } finally {
    URL.revokeObjectURL(url);
  }
}

/** Draws `source` on white at the scheduled sizes until its JPEG export fits. */
function encodeImage(source) {
  const width = source.naturalWidth || source.width;
  const height = source.naturalHeight || source.height;
  if (!(width > 0 && height > 0)) throw new Error("image vide");
  let url = "";
  for (const attempt of imageSchedule()) {
    const size = scaledSize(width, height, attempt.side);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext("2d");
    context.fillStyle = "#ffffff";
    context.fillRect(0, 0, size.width, size.height);
    context.drawImage(source, 0, 0, size.width, size.height);
    url = canvas.toDataURL("image/jpeg", attempt.quality);
    if (url.length <= IMAGE_TARGET_CHARS) break;
  }
  return url;
}

async function prepareImage(file, entry) {
  let url;
  try {
    const decoded = await decodeImage(file);
    url = encodeImage(decoded);
    if (typeof decoded.close === "function") decoded.close();
    if (!isSafeImageUrl(url)) throw new Error("export refusé");
  } catch {
    entry.preparing = false;
    const kept = state.pendingImages.includes(entry);
    state.pendingImages = state.pendingImages.filter((other) => other !== entry);
    renderImageTray();
    if (kept) {
      const name = file.name ? String(file.name) : "image";
      appendMessage("error", `« ${name} » : format d’image non lu. Enregistre-la en JPG ou PNG puis réessaie.`);
    }
    return;
  }
  entry.url = url;
  entry.preparing = false;
  if (state.pendingImages.includes(entry)) renderImageTray();
}

function onComposerPaste(event) {
  const data = event.clipboardData;
  if (!data) return;
  if (Array.from(data.types ?? []).includes("text/plain")) return;
  const files = Array.from(data.files ?? []).filter((file) => String(file.type).startsWith("image/"));
  if (files.length === 0) return;
  event.preventDefault();
  addImageFiles(files);
}

function dragHasFiles(event) {
  return Array.from(event.dataTransfer?.types ?? []).includes("Files");
}

function onImageDragOver(event) {
  if (!dragHasFiles(event)) return;
  event.preventDefault();
  $("composer").classList.toggle("drop-target", !$("image-button").disabled);
}

function onImageDragLeave() {
  $("composer").classList.remove("drop-target");
}

function onImageDrop(event) {
  $("composer").classList.remove("drop-target");
  if (!dragHasFiles(event)) return;
  event.preventDefault();
  if (!$("image-button").disabled) addImageFiles(event.dataTransfer.files);
}

async function changeAutoApprove() {
  const box = $("auto-approve");
  const enabled = box.checked;
  try {
    await invoke("set_auto_approve_writes", { enabled });
  } catch (error) {
    box.checked = !enabled;
    if (!handleAuthError(error)) window.alert(errorText(error));
  }
}

/**
 * A message that did not go (refused before anything was stored, or the sign-in lost on the
 * way) goes back to the composer as it was typed, with its images and workflow; its request
 * leaves the conversation area.
 */
function putBack(typed, attached, workflow, shownBefore) {
  const log = $("chat-log");
  while (log.childElementCount > shownBefore) log.lastElementChild.remove();
  setChatInput(typed);
  state.pendingImages = attached;
  renderImageTray();
  if (workflow) setPendingWorkflow(workflow);
}

async function submitMessage() {
  if (!state.activeSession || state.turnRunning) return;
  const typed = $("chat-input").value;
  const note = typed.trim();
  const workflow = state.pendingWorkflow;
  if (state.pendingImages.some((entry) => entry.preparing)) return;
  const attached = state.pendingImages;
  const images = attached.map((entry) => entry.url).filter(isSafeImageUrl);
  if (note === "" && !workflow && images.length === 0) return;
  // Nothing is sent while the project's conversations move; what was typed stays.
  if (state.storageMoving) {
    showBusyNotice(`⏳ ${HISTORY_MOVING}`);
    return;
  }
  const content = workflow ? workflowMessage(workflow, note) : note;
  const shownBefore = $("chat-log").childElementCount;
  if (workflow) {
    const text = String(workflow.content ?? "");
    appendWorkflowLaunch(workflowTitle(workflow), note, text);
    if (images.length > 0) appendMessage("user", "", { images });
    setWorkflowPanel({ title: workflowTitle(workflow), goal: workflowObjective(text), steps: null, finished: false });
  } else {
    appendMessage("user", note, { images });
  }
  setChatInput("");
  setPendingWorkflow(null);
  clearPendingImages();
  setTurnRunning(true);
  setComposerEnabled();
  const stop = $("stop-button");
  stop.textContent = "⏹ Arrêter";
  stop.disabled = false;
  showElement(stop, true);
  setBusyUi();
  startProgress();
  let handled = false;
  try {
    const messages = await invoke("send_message", {
      content,
      workflowId: workflow ? String(workflow.id) : null,
      workflowTitle: workflow ? workflowTitle(workflow) : null,
      workflowNote: workflow ? note : null,
      images,
    });
    setTurnRunning(false);
    setBusyUi();
    clearChat();
    renderConversation(Array.isArray(messages) ? messages : []);
  } catch (error) {
    const text = errorText(error);
    const refused = REFUSED_BEFORE_STORING.includes(text);
    // Refused before anything was stored, or the sign-in gone: the message goes back to the
    // composer before the page leaves for the sign-in screen, which puts the draft aside.
    if (refused || isAuthError(text) || text.includes(VAULT_LOCKED)) putBack(typed, attached, workflow, shownBefore);
    if (isAuthError(error)) clearProgressLine();
    handled = handleAuthError(error);
    if (!handled && refused) {
      showBusyNotice(`⏳ ${text}`);
    } else if (!handled) {
      appendMessage("error", `Erreur : ${text}`);
    }
  } finally {
    setTurnRunning(false);
    setBusyUi();
    stopProgress();
    showElement(stop, false);
    setComposerEnabled();
    focusLater("chat-input");
  }
  if (handled || !state.activeSession) return;
  void refreshSessions();
  void refreshConversations({ followLatest: true });
}

async function stopTurn() {
  const stop = $("stop-button");
  if (stop.disabled || !state.turnRunning) return;
  stop.disabled = true;
  stop.textContent = "⏳ Arrêt demandé…";
  try {
    await invoke("cancel_message");
  } catch (error) {
    if (!handleAuthError(error)) logFailure("arrêt", error);
    if (state.turnRunning) {
      stop.disabled = false;
      stop.textContent = "⏹ Arrêter";
    }
    return;
  }
  if (!$("chat-status").hidden) addProgressEntry("approval", "Annulation demandée…");
}

const BUSY_TOOLTIP = "Indisponible tant que le traitement en cours n'est pas terminé";

function setBusyUi() {
  const busy = state.turnRunning;
  $("app-screen").classList.toggle("app-busy", busy);
  showElement("busy-banner", busy);
  for (const id of ["logout-button", "new-project-button"]) {
    const node = $(id);
    node.disabled = busy || (id === "logout-button" && state.signingOut);
    node.title = busy ? BUSY_TOOLTIP : "";
  }
}

const PROGRESS_TICK_MS = 1000;

const progress = { entries: [], startedAt: 0, lastKey: "", timer: null, unfolded: false };

function startProgress() {
  clearInterval(progress.timer);
  progress.entries = [];
  progress.lastKey = "";
  progress.unfolded = false;
  progress.startedAt = Date.now();
  showElement("chat-status", true);
  addProgressEntry("model", "Démarrage");
  progress.timer = setInterval(drawProgress, PROGRESS_TICK_MS);
}

function addProgressEntry(stage, detail) {
  const key = `${stage}:${detail}`;
  if (key === progress.lastKey) return;
  progress.lastKey = key;
  progress.entries.push({ stage, detail, startedAt: Date.now() });
  drawProgress();
}

function drawProgress() {
  const line = $("chat-status");
  const lines = progressLines(progress.entries, progress.startedAt, Date.now());
  const shown = progress.unfolded ? lines : lines.slice(-1);
  line.replaceChildren(...shown.map((text) => el("div", "chat-status-line", text)));
  line.classList.toggle("unfolded", progress.unfolded);
}

function toggleProgress() {
  progress.unfolded = !progress.unfolded;
  drawProgress();
}

function clearProgressLine() {
  $("chat-status").replaceChildren();
}

function stopProgress() {
  clearInterval(progress.timer);
  progress.timer = null;
  showElement("chat-status", false);
}

export function onAgentProgress(event) {
  const payload = event?.payload;
  if (!payload || typeof payload !== "object" || Array.isArray(payload)) return;
  const stage = payload.stage == null ? "" : String(payload.stage);
  if (stage === "plan") {
    const tracked = planEventState(payload.detail);
    if (tracked) setWorkflowPanel(tracked);
    return;
  }
  if (!state.turnRunning) return;
  addProgressEntry(stage, payload.detail == null ? "" : String(payload.detail));
}

/** Wires the composer: sending, images, write approval, stop, the progress line. */
export function wireComposer() {
  // Attached images wait for the next message in whichever project is open; only closing the
  // project (none open) drops them.
  subscribe("project", ({ session }) => {
    if (!session) clearPendingImages();
    setComposerEnabled();
  });
  subscribe("draft", () => {
    setChatInput(state.draftText);
    renderImageTray();
  });
  onSubmit("composer", submitMessage);
  on("chat-input", "keydown", onComposerKeyDown);
  on("chat-input", "input", (event) => {
    state.draftText = event.target.value;
    autoGrowTextarea(event.target);
  });
  on("chat-input", "paste", onComposerPaste);
  on("image-button", "click", () => $("image-input").click());
  on("image-input", "change", (event) => {
    addImageFiles(event.target.files);
    event.target.value = "";
  });
  for (const id of ["composer", "chat-log"]) {
    on(id, "dragover", onImageDragOver);
    on(id, "dragleave", onImageDragLeave);
    on(id, "drop", onImageDrop);
  }
  on("auto-approve", "change", changeAutoApprove);
  on("stop-button", "click", stopTurn);
  on("chat-status", "click", toggleProgress);
  on("chat-status", "keydown", (event) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      toggleProgress();
    }
  });
}
