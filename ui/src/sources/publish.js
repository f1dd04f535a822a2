// Source markers of the assistant's answers.
//
// Every passage the assistant receives from a tool starts with a heading line "[S{n}] {reference}"
// and the assistant cites those markers in its answer. This script finds the passages in the tool
// results, turns each marker of an answer into a numbered chip that opens the passage it points at,
// lists the cited sources under the answer and flags markers that match no consulted passage.
//
// Published as the global object `TelvaSources`. Every value that comes from a tool result or an
// answer is put into the page as text, never as markup.
import { closePopover, decorate } from "./decorate.js";
import { citationOrder, collect, idsIn, passagesOf, plainText } from "./passages.js";

globalThis.TelvaSources = Object.freeze({
  collect,
  passagesOf,
  idsIn,
  citationOrder,
  plainText,
  decorate,
  closePopover,
});
