// Message rendering: a small line-based markdown dialect with LaTeX formulas.
//
// Formulas are cut out first and replaced by tokens "\0MATH{n}\0" (display formulas wrapped in
// \x01 while they are being cut out); the rest is escaped and turned into blocks, the inline
// replacements run over the result, and the tokens are swapped for the typeset formulas last, so
// no replacement ever touches typeset math. The source's own \0 and \x01 are removed before any
// of this, so a crafted text cannot forge a token. Only this module's output (and the math
// typesetter's) is ever inserted into the page as HTML.

import { $ } from "./dom.js";

/** Escapes the five characters that matter in HTML text and attribute values. */
export function escapeHtml(text) {
  return String(text ?? "")
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

const MATH_TOKEN_RE = /\u0000MATH(\d+)\u0000/g;

const DISPLAY_TOKEN_RE = /\n*\u0001(\u0000MATH\d+\u0000)\u0001\n*/g;

// At each position the first alternative that matches wins: an inline code span (left as it is),
// "$$…$$", "\[…\]", "\(…\)", then "$…$" whose inner text neither starts nor ends with a blank or
// "$", does not end with a backslash, holds no "$" or line break, and whose closing "$" is not
// followed by a digit (so "5 $ et 10 $" stays text).
const MATH_SCAN_RE =
  /(`+)[^`]*?\1|\$\$([\s\S]+?)\$\$|\\\[([\s\S]+?)\\\]|\\\(([\s\S]+?)\\\)|\$([^\s$\\]|[^\s$][^$\n]*[^\s$\\])\$(?!\d)/g;

const TABLE_SEPARATOR_RE = /^\s*\|?\s*:?-{3,}:?\s*(?:\|\s*:?-{3,}:?\s*)+\|?\s*$/;

function isFence(line) {
  return line.trim().startsWith("```");
}

/**
 * Typesets one formula with the math library loaded by the page. Returns null when the library
 * is not there or throws; malformed formulas are drawn by the library itself (throwOnError off).
 */
export function renderMath(latex, displayMode) {
  const katex = globalThis.katex;
  if (!katex || typeof katex.renderToString !== "function") return null;
  try {
    const html = katex.renderToString(String(latex), {
      displayMode: Boolean(displayMode),
      throwOnError: false,
    });
    return typeof html === "string" ? html : null;
  } catch {
    return null;
  }
}

function cutMathInRun(run, fragments) {
  return run.replace(MATH_SCAN_RE, (match, ticks, dollars, bracket, paren, single) => {
    if (ticks !== undefined) return match;
    let latex;
    let display;
    if (dollars !== undefined) [latex, display] = [dollars.trim(), true];
    else if (bracket !== undefined) [latex, display] = [bracket.trim(), true];
    else if (paren !== undefined) [latex, display] = [paren, false];
    else [latex, display] = [single, false];
    const html = renderMath(latex, display);
    const token = `\u0000MATH${fragments.length}\u0000`;
    fragments.push(html ?? escapeHtml(display ? `$$${latex}$$` : `$${latex}$`));
    return display ? `\u0001${token}\u0001` : token;
  });
}

/**
 * Cuts the formulas out of `text` (already free of \0 and \x01). Fenced blocks are never
 * searched. Returns the text with tokens, each display token alone on its line, and the list of
 * rendered fragments.
 */
export function extractMath(text) {
  const fragments = [];
  const out = [];
  let run = [];
  let inFence = false;
  const flush = () => {
    if (run.length > 0) out.push(cutMathInRun(run.join("\n"), fragments));
    run = [];
  };
  for (const line of text.split("\n")) {
    if (isFence(line)) {
      flush();
      out.push(line);
      inFence = !inFence;
    } else if (inFence) {
      out.push(line);
    } else {
      run.push(line);
    }
  }
  flush();
  const joined = out.join("\n").replace(DISPLAY_TOKEN_RE, "\n$1\n").replace(/^\n+|\n+$/g, "");
  return { text: joined, fragments };
}

function tableCells(line) {
  let row = line.trim();
  if (row.startsWith("|")) row = row.slice(1);
  if (row.endsWith("|")) row = row.slice(0, -1);
  return row.split("|").map((cell) => escapeHtml(cell.trim()));
}

function tableHtml(head, rows) {
  const th = head.map((c) => `<th>${c}</th>`).join("");
  const body = rows.map((r) => `<tr>${r.map((c) => `<td>${c}</td>`).join("")}</tr>`).join("");
  return `<div class="md-table"><table><thead><tr>${th}</tr></thead><tbody>${body}</tbody></table></div>`;
}

function codeBlockHtml(lines) {
  return `<pre><code>${lines.map(escapeHtml).join("\n")}</code></pre>`;
}

function lineHtml(escaped) {
  let m;
  if (/^###\s+./.test(escaped)) return `<h4>${escaped.slice(4)}</h4>`;
  if (/^##\s+./.test(escaped)) return `<h3>${escaped.slice(3)}</h3>`;
  if (/^#\s+./.test(escaped)) return `<h2>${escaped.slice(2)}</h2>`;
  if ((m = /^ *[-*]\s+(.*)$/.exec(escaped))) return `<div class="md-item md-bullet">${m[1]}</div>`;
  if ((m = /^ *(\d+)\.\s+(.*)$/.exec(escaped))) {
    return `<div class="md-item md-number" data-n="${m[1]}">${m[2]}</div>`;
  }
  if (escaped.trim() === "") return "<br>";
  return `<p>${escaped}</p>`;
}

function blocksHtml(text) {
  const lines = text.split("\n");
  const out = [];
  let code = null;
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (isFence(line)) {
      if (code === null) {
        code = [];
      } else {
        out.push(codeBlockHtml(code));
        code = null;
      }
      continue;
    }
    if (code !== null) {
      code.push(line);
      continue;
    }
    if (line.includes("|") && i + 1 < lines.length && TABLE_SEPARATOR_RE.test(lines[i + 1])) {
      const head = tableCells(line);
      const rows = [];
      let j = i + 2;
      while (j < lines.length && lines[j].includes("|") && !isFence(lines[j])) {
        rows.push(tableCells(lines[j]));
        j++;
      }
      out.push(tableHtml(head, rows));
      i = j - 1;
      continue;
    }
    out.push(lineHtml(escapeHtml(line)));
  }
  if (code !== null) out.push(codeBlockHtml(code));
  return out.join("");
}

function inlineHtml(html, fragments) {
  return html
    .replace(/\*\*(.+?)\*\*/g, "<strong>$1</strong>")
    .replace(/__(.+?)__/g, "<strong>$1</strong>")
    .replace(/(?<!\*)\*([^*\n]+)\*(?!\*)/g, "<em>$1</em>")
    .replace(/`([^`\n]+)`/g, "<code>$1</code>")
    .replace(
      /\[([^\]\n]+)\]\((https?:\/\/[^\s)\u0000]+)\)/g,
      '<a href="$2" target="_blank" rel="noopener noreferrer">$1</a>',
    )
    .replace(MATH_TOKEN_RE, (_, n) => fragments[Number(n)] ?? "");
}

/** Renders an answer's text into safe HTML (see the rules at the top of this section). */
export function renderMarkdown(text) {
  const source = String(text ?? "")
    .replace(/[\u0000\u0001]/g, "")
    .replace(/\r\n?/g, "\n");
  const { text: extracted, fragments } = extractMath(source);
  return inlineHtml(blocksHtml(extracted), fragments);
}
