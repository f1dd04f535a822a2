// The conversation area as a screen: it draws the open project's conversation whenever another
// one is shown, and wires the problem-report dialog of its bubbles.

import { clearChat, renderConversation } from "../chat.js";
import { wireBugReport } from "../report.js";
import { subscribe } from "../state.js";

/** Wires the conversation area and the problem-report dialog. */
export function wireConversation() {
  wireBugReport();
  subscribe("project", ({ session, messages }) => {
    clearChat();
    if (session) renderConversation(messages);
  });
  subscribe("conversation", ({ messages }) => {
    clearChat();
    renderConversation(messages);
  });
}
