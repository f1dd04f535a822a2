// The command table (src/shell/commands.json) as the fake command layer checks it: every call
// of the page must name one of the commands and give each argument with its declared type.
import fs from "node:fs";

const TABLE_URL = new URL("../../../src/shell/commands.json", import.meta.url);

export const commandTable = new Map(
  JSON.parse(fs.readFileSync(TABLE_URL, "utf8")).commands.map((command) => [command.name, command]),
);

const I64_MIN = -(2n ** 63n);
const I64_MAX = 2n ** 63n - 1n;

function isPlainObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Why `value` does not fit `type` (a type word of the table), or null when it fits. */
export function typeProblem(type, value) {
  const optional = type.endsWith("?");
  const base = optional ? type.slice(0, -1) : type;
  if (value === undefined || value === null) return optional ? null : "argument manquant";
  switch (base) {
    case "text":
      return typeof value === "string" ? null : "texte attendu";
    case "boolean":
      return typeof value === "boolean" ? null : "booléen attendu";
    case "integer":
      if (!Number.isInteger(value)) return "entier attendu";
      return BigInt(value) < I64_MIN || BigInt(value) > I64_MAX ? "entier hors de 64 bits" : null;
    case "byte":
      return Number.isInteger(value) && value >= 0 && value <= 255 ? null : "entier de 0 à 255 attendu";
    case "texts":
      return Array.isArray(value) && value.every((item) => typeof item === "string")
        ? null
        : "liste de textes attendue";
    case "object":
      return isPlainObject(value) ? null : "objet attendu";
    case "array":
      return Array.isArray(value) ? null : "liste attendue";
    default:
      return `type inconnu dans la table : ${type}`;
  }
}

/** Every way in which the call `name(args)` breaks the command table; empty when it is sound. */
export function checkCall(name, args) {
  const command = commandTable.get(name);
  if (!command) return [`commande inconnue « ${name} »`];
  if (args === undefined || args === null) {
    return command.args
      .filter((arg) => !arg.type.endsWith("?"))
      .map((arg) => `${name}.${arg.name} : argument manquant`);
  }
  if (!isPlainObject(args)) return [`${name} : les arguments doivent être un objet`];
  const problems = [];
  for (const arg of command.args) {
    const problem = typeProblem(arg.type, args[arg.name]);
    if (problem) problems.push(`${name}.${arg.name} : ${problem}`);
  }
  for (const key of Object.keys(args)) {
    if (!command.args.some((arg) => arg.name === key)) problems.push(`${name} : argument inconnu « ${key} »`);
  }
  return problems;
}
