// The checker behind the page tests' fake command layer: it must refuse what the dispatcher
// refuses, or a page that sends a wrong call would pass its tests.
import { test } from "node:test";
import assert from "node:assert/strict";
import { checkCall, commandTable } from "../support/commands.mjs";

test("the table holds the 64 commands with their ways of running", () => {
  assert.equal(commandTable.size, 64);
  const runs = [...commandTable.values()].map((c) => c.runs);
  assert.equal(runs.filter((r) => r === "task").length, 21);
  assert.equal(runs.filter((r) => r === "dispatcher").length, 10);
  assert.equal(runs.filter((r) => r === "arrival").length, 33);
});

test("sound calls pass", () => {
  const cases = [
    ["get_status", undefined],
    ["logout", {}],
    ["login", { username: "a", password: "" }],
    ["create_work_session", { kind: "discussion", name: "n", workingDir: null, model: "m" }],
    ["report_bug", { error: "e", source: "chat", messageId: -3, details: { a: 1 }, excerpt: [1, "x"] }],
    ["open_tutorials", { tuto: 255 }],
    ["open_tutorials", undefined],
    ["rate_message", { sessionId: "s", messageId: 4, rating: null }],
    ["send_message", { content: "", images: ["data:x"] }],
  ];
  for (const [name, args] of cases) assert.deepEqual(checkCall(name, args), [], `${name} ${JSON.stringify(args)}`);
});

test("broken calls are refused", () => {
  const cases = [
    ["get_statu", undefined],
    ["Get_status", undefined],
    ["login", undefined],
    ["login", { username: "a" }],
    ["login", { username: "a", password: null }],
    ["login", ["a", "b"]],
    ["enroll", { authProxyURL: "https://x" }],
    ["enroll", { authProxyUrl: "https://x", extra: 1 }],
    ["set_auto_approve_writes", { enabled: "true" }],
    ["report_bug", { error: "e", source: "chat", messageId: 12.5 }],
    ["report_bug", { error: "e", source: "chat", details: [] }],
    ["report_bug", { error: "e", source: "chat", excerpt: {} }],
    ["report_bug", { error: "e", source: "chat", messageId: 2 ** 64 }],
    ["open_tutorials", { tuto: 256 }],
    ["open_tutorials", { tuto: -1 }],
    ["rate_message", { sessionId: "s", rating: "up" }],
    ["send_message", { content: "x", images: ["a", 3] }],
    ["vault_unlock", { passphrase: "p", remember: 1 }],
  ];
  for (const [name, args] of cases) assert.notDeepEqual(checkCall(name, args), [], `${name} ${JSON.stringify(args)}`);
});
