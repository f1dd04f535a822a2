// The size format of « Mes données » (TelvaTransparency.describeSize), read from its module.
import { test } from "node:test";
import assert from "node:assert/strict";
import { describeSize } from "../../../ui/src/format.js";

test("sizes: octets below 1024, then Ko and Mo with one decimal and a decimal point", () => {
  const cases = [
    [undefined, "0 o"],
    [null, "0 o"],
    [0, "0 o"],
    [-5, "0 o"],
    ["abc", "0 o"],
    [1, "1 o"],
    [1023, "1023 o"],
    [1024, "1.0 Ko"],
    [1536, "1.5 Ko"],
    [1024 * 1024 - 1, "1024.0 Ko"],
    [1024 * 1024, "1.0 Mo"],
    [1572864, "1.5 Mo"],
    [5 * 1024 ** 3, "5120.0 Mo"],
  ];
  for (const [bytes, expected] of cases) assert.equal(describeSize(bytes), expected, String(bytes));
});

