// The dialog « Mes données »: mounts the view of transparency.js (TelvaTransparency) and destroys
// it whenever the dialog closes, by any way, so its polling stops.

import { handleAuthError, invoke } from "../bridge.js";
import { closeDialog, openDialog, wireDialog } from "../dialog.js";
import { $, on } from "../dom.js";
import { NOT_YET_AVAILABLE } from "../texts.js";

const MY_DATA_ORIGIN = "Ce poste (application)";

const MY_DATA_INTRO =
  "Tout ce que l'application échange avec la gateway pendant cette session, tel quel, avec ce que la gateway dit en avoir fait : à qui elle l'a transmis, ce qu'elle a enregistré, où et sous quelle forme. Ce journal reste en mémoire : il disparaît à la déconnexion ou à la fermeture de l'application. (Les pages scannées envoyées à l'OCR par l'outil bureautique n'y figurent pas.)";

let myDataView = null;

/** A loader of the view: the command's answer, with an expired sign-in taken first. */
function myDataLoader(name) {
  return () =>
    invoke(name).catch((error) => {
      handleAuthError(error);
      throw error;
    });
}

function destroyMyDataView() {
  const view = myDataView;
  myDataView = null;
  if (view) view.destroy();
}

function openMyData() {
  destroyMyDataView();
  const transparency = globalThis.TelvaTransparency;
  openDialog("my-data-dialog", "my-data-close-top");
  if (!transparency || typeof transparency.mount !== "function") {
    $("my-data-view").textContent = NOT_YET_AVAILABLE;
    return;
  }
  myDataView = transparency.mount($("my-data-view"), {
    origin: MY_DATA_ORIGIN,
    autoDark: true,
    intro: MY_DATA_INTRO,
    loadEntries: myDataLoader("exchange_log_entries"),
    clearEntries: myDataLoader("clear_exchange_log"),
    loadInventory: myDataLoader("data_inventory"),
  });
}

function closeMyData() {
  destroyMyDataView();
  closeDialog("my-data-dialog");
}

/** Wires the dialog « Mes données ». */
export function wireMyData() {
  on("my-data-button", "click", openMyData);
  on("my-data-close", "click", closeMyData);
  on("my-data-close-top", "click", closeMyData);
  wireDialog("my-data-dialog", { close: closeMyData });
}
