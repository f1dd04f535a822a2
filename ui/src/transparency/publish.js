// The page « Mes données »: every exchange of this sign-in with the platform, exactly as sent and
// received, with what the platform says it did with each request (to whom it passed it, what it
// stored, where and in what form), and an inventory of what is kept where.
//
// Published as the global object `TelvaTransparency`:
//   mount(container, options) → { destroy, showStored }
//   describeSize(bytes) → "0 o", "512 o", "1.5 Ko", "2.0 Mo"
// Options: `origin` (label of the user's device), `autoDark` (follow the system's dark mode),
// `intro` (text above the tabs) and three loaders returning promises: `loadEntries`,
// `clearEntries`, `loadInventory`.
//
// Every value that comes from the log or the inventory is put into the page as text, never as
// markup. The view polls the log while it is mounted; `destroy` stops the polling and drops any
// reply that arrives later.
import { describeSize } from "../format.js";
import { mount } from "./view.js";

globalThis.TelvaTransparency = Object.freeze({ mount, describeSize });
