// The message renderer: blocks, inline marks, links, escaping, and the formulas cut out before
// any of it.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { renderMarkdown, renderMath } from "../../../ui/src/markdown.js";
import { loadRealKatex, stubTypesetter, withTypesetter } from "../support/typesetter.mjs";

const LINK = (href, label) => `<a href="${href}" target="_blank" rel="noopener noreferrer">${label}</a>`;
const I = (latex) => `<span class="tex">⟦I|${latex}⟧</span>`;
const D = (latex) => `<span class="tex">⟦D|${latex}⟧</span>`;

function render(text, typesetter = stubTypesetter()) {
  return withTypesetter(typesetter, () => renderMarkdown(text));
}

function table(cases) {
  for (const [name, input, expected] of cases) {
    test(name, () => assert.equal(render(input), expected, JSON.stringify(input)));
  }
}

describe("blocks", () => {
  table([
    ["paragraphs", "Bonjour\nà tous", "<p>Bonjour</p><p>à tous</p>"],
    ["blank line", "a\n\nb", "<p>a</p><br><p>b</p>"],
    ["blank line of spaces", "a\n   \nb", "<p>a</p><br><p>b</p>"],
    ["Windows line ends", "a\r\nb\rc", "<p>a</p><p>b</p><p>c</p>"],
    ["headings", "# Un\n## Deux\n### Trois", "<h2>Un</h2><h3>Deux</h3><h4>Trois</h4>"],
    ["heading after a tab", "##\tDeux", "<h3>Deux</h3>"],
    ["not headings", "#### Quatre\n#Collé\n#", "<p>#### Quatre</p><p>#Collé</p><p>#</p>"],
    [
      "bullets",
      "- un\n* deux\n   - trois",
      '<div class="md-item md-bullet">un</div><div class="md-item md-bullet">deux</div><div class="md-item md-bullet">trois</div>',
    ],
    [
      "numbered items keep their number",
      "1. un\n  12. douze",
      '<div class="md-item md-number" data-n="1">un</div><div class="md-item md-number" data-n="12">douze</div>',
    ],
    ["not items", "-collé\n3.collé\n---", "<p>-collé</p><p>3.collé</p><p>---</p>"],
    [
      "fenced code is escaped and kept as written",
      "```js\nconst a = '<b>' && b;\n  # pas un titre\n```\napres",
      "<pre><code>const a = &#39;&lt;b&gt;&#39; &amp;&amp; b;\n  # pas un titre</code></pre><p>apres</p>",
    ],
    ["a fence left open runs to the end", "```\nligne 1\nligne 2", "<pre><code>ligne 1\nligne 2</code></pre>"],
    ["inline marks apply inside code blocks too", "```\n**gras**\n```", "<pre><code><strong>gras</strong></code></pre>"],
    [
      "table with outer pipes, alignment marks and short rows",
      "| A | B |\n|---|:---:|\n| 1 | 2 |\n| 3 |\nfin",
      '<div class="md-table"><table><thead><tr><th>A</th><th>B</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></tbody></table></div><p>fin</p>',
    ],
    [
      "table without outer pipes",
      "a | b\n--- | ---:\nc | <d>",
      '<div class="md-table"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>c</td><td>&lt;d&gt;</td></tr></tbody></table></div>',
    ],
    ["no separator: paragraphs with pipes", "a | b\nc | d", "<p>a | b</p><p>c | d</p>"],
    ["a one-cell separator is no separator", "a | b\n|---|", "<p>a | b</p><p>|---|</p>"],
    ["two dashes are no separator", "a | b\n|--|--|", "<p>a | b</p><p>|--|--|</p>"],
  ]);
});

describe("inline marks and links", () => {
  table([
    ["strong and emphasis", "**gras**, __gras__ et *léger*", "<p><strong>gras</strong>, <strong>gras</strong> et <em>léger</em></p>"],
    ["shortest strong", "**a** b **c**", "<p><strong>a</strong> b <strong>c</strong></p>"],
    ["lone asterisks stay", "2 ** 3 et a*", "<p>2 ** 3 et a*</p>"],
    ["inline code", "lance `npm ci` puis `node`", "<p>lance <code>npm ci</code> puis <code>node</code></p>"],
    [
      "http and https links, escaped address",
      "[doc](https://exemple.fr/a?b=1&c=2) et [vieux](http://exemple.fr)",
      `<p>${LINK("https://exemple.fr/a?b=1&amp;c=2", "doc")} et ${LINK("http://exemple.fr", "vieux")}</p>`,
    ],
    ["javascript address stays text", "[x](javascript:alert(1))", "<p>[x](javascript:alert(1))</p>"],
    ["other schemes stay text", "[x](ftp://a.fr) [y](file:///etc/passwd) [z](//a.fr)", "<p>[x](ftp://a.fr) [y](file:///etc/passwd) [z](//a.fr)</p>"],
    ["an address with a space is no link", "[x](https://a.fr/b c)", "<p>[x](https://a.fr/b c)</p>"],
    [
      "quotes in an address cannot leave the attribute",
      '[x](https://a.fr/"onmouseover="alert(1))',
      `<p>${LINK("https://a.fr/&quot;onmouseover=&quot;alert(1", "x")})</p>`,
    ],
  ]);
});

describe("escaping", () => {
  table([
    ["script tag", "<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"],
    ["image with handler", "<img src=x onerror=alert(1)>", "<p>&lt;img src=x onerror=alert(1)&gt;</p>"],
    ["bold tag is shown as characters", "<b>pas gras</b>", "<p>&lt;b&gt;pas gras&lt;/b&gt;</p>"],
    ["quotes and ampersand", `Tom & "Jerry" l'ami`, "<p>Tom &amp; &quot;Jerry&quot; l&#39;ami</p>"],
    ["markup inside a heading", "# <i>x</i>", "<h2>&lt;i&gt;x&lt;/i&gt;</h2>"],
    ["markup inside a table cell", "<a>|b\n---|---", '<div class="md-table"><table><thead><tr><th>&lt;a&gt;</th><th>b</th></tr></thead><tbody></tbody></table></div>'],
  ]);
});

describe("formulas", () => {
  table([
    ["inline", "Soit $x^2$.", `<p>Soit ${I("x^2")}.</p>`],
    ["single letter", "$a$ et $b$", `<p>${I("a")} et ${I("b")}</p>`],
    ["prices stay text", "Prix : 5 $ et 10 $.", "<p>Prix : 5 $ et 10 $.</p>"],
    ["prices written before the amount stay text", "de $5 à $10", "<p>de $5 à $10</p>"],
    ["closing dollar followed by a digit", "coût $x$5", "<p>coût $x$5</p>"],
    ["blank after the opening dollar", "$ a$", "<p>$ a$</p>"],
    ["blank before the closing dollar", "$a $", "<p>$a $</p>"],
    ["backslash before the closing dollar", "$a\\$ b$", "<p>$a\\$ b$</p>"],
    ["no line break inside single dollars", "$a\nb$", "<p>$a</p><p>b$</p>"],
    ["backslash commands inline", "\\(\\alpha + 1 \\) fin", `<p>${I("\\alpha + 1 ")} fin</p>`],
    ["display with double dollars, trimmed", "$$ \\sum_i i $$", `<p>${D("\\sum_i i")}</p>`],
    ["display with brackets", "\\[\\frac{1}{2}\\]", `<p>${D("\\frac{1}{2}")}</p>`],
    [
      "a display formula over three lines lands on its own line between the paragraph's lines",
      "Avant\n$$\na+b\n$$\nAprès",
      `<p>Avant</p><p>${D("a+b")}</p><p>Après</p>`,
    ],
    ["a display formula inside a line splits it", "Texte $$x$$ suite", `<p>Texte </p><p>${D("x")}</p><p> suite</p>`],
    ["blank lines around a display formula are absorbed", "a\n\n$$x$$\n\nb", `<p>a</p><p>${D("x")}</p><p>b</p>`],
    ["math inside a code span stays code", "voir `$x$` ici", "<p>voir <code>$x$</code> ici</p>"],
    ["math inside a double-backtick span stays as written", "``$x$`` et $y$", `<p>\`<code>$x$</code>\` et ${I("y")}</p>`],
    ["math inside a fenced block stays as written", "```\n$$x$$\n```", "<pre><code>$$x$$</code></pre>"],
    ["runs on both sides of a fence are searched", "$a$\n```\n$b$\n```\n$c$", `<p>${I("a")}</p><pre><code>$b$</code></pre><p>${I("c")}</p>`],
    ["marks around a formula", "**$x$**", `<p><strong>${I("x")}</strong></p>`],
    ["typeset math is never touched by the inline marks", "$a*b*c$ et $__d__$", `<p>${I("a*b*c")} et ${I("__d__")}</p>`],
    ["a formula cannot land inside a link address", "[a](https://x.fr/$y$)", `<p>[a](https://x.fr/${I("y")})</p>`],
    ["a formula may sit in a link label", "[$y$](https://x.fr)", `<p>${LINK("https://x.fr", I("y"))}</p>`],
    ["pipes inside a formula do not split table cells", "a | b\n---|---\n$|x|$ | 2", `<div class="md-table"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>${I("|x|")}</td><td>2</td></tr></tbody></table></div>`],
  ]);

  test("the source's own token characters are removed before formulas are cut out", () => {
    const stub = stubTypesetter();
    const html = render("\u0000MATH0\u0000 puis $x$ \u0001\u0000MATH0\u0000\u0001", stub);
    assert.equal(html, `<p>MATH0 puis ${I("x")} MATH0</p>`);
    assert.equal(stub.calls.length, 1);
    assert.equal(html.includes("\u0000") || html.includes("\u0001"), false);
  });

  test("a crafted token cannot pull markup out of a later formula", () => {
    const html = render("\u0000MATH1\u0000<img src=x onerror=alert(1)> $a$ $b$");
    assert.equal(html, `<p>MATH1&lt;img src=x onerror=alert(1)&gt; ${I("a")} ${I("b")}</p>`);
  });

  test("each formula is typeset once with the expected options", () => {
    const stub = stubTypesetter();
    render("$a$ \\(b\\) $$c$$ \\[d\\]", stub);
    assert.deepEqual(
      stub.calls.map((c) => [c.latex, c.options]),
      [
        ["a", { displayMode: false, throwOnError: false }],
        ["b", { displayMode: false, throwOnError: false }],
        ["c", { displayMode: true, throwOnError: false }],
        ["d", { displayMode: true, throwOnError: false }],
      ],
    );
  });
});

describe("a formula the typesetter cannot draw falls back to its escaped source", () => {
  const throwing = { renderToString: () => { throw new Error("boom"); } };
  const cases = [
    ["inline dollars", "Soit $a<b$.", "<p>Soit $a&lt;b$.</p>"],
    ["inline backslash form", "\\(a<b\\)", "<p>$a&lt;b$</p>"],
    ["display dollars", "$$ <x> $$", "<p>$$&lt;x&gt;$$</p>"],
    ["display brackets", "\\[\\frac{1}{\\]", "<p>$$\\frac{1}{$$</p>"],
  ];
  for (const [name, input, expected] of cases) {
    test(`${name}, typesetter throwing`, () => assert.equal(render(input, throwing), expected));
    test(`${name}, typesetter absent`, () => assert.equal(render(input, null), expected));
  }
});

describe("renderMath with the page's math library", () => {
  const katex = loadRealKatex();

  test("inline and display output", () => {
    withTypesetter(katex, () => {
      const inline = renderMath("x^2", false);
      assert.match(inline, /^<span class="katex">/);
      assert.equal(inline.includes("katex-display"), false);
      assert.match(renderMath("\\int_0^1 f", true), /^<span class="katex-display">/);
    });
  });

  test("a malformed formula is drawn as an error, not thrown", () => {
    const html = withTypesetter(katex, () => renderMath("\\frac{1}{", false));
    assert.match(html, /katex-error/);
  });

  test("addresses and HTML commands stay inert (untrusted input)", () => {
    withTypesetter(katex, () => {
      for (const latex of [
        "\\href{javascript:alert(1)}{x}",
        "\\url{javascript:alert(1)}",
        "\\htmlClass{x}{y}",
        "\\htmlData{onclick=alert(1)}{y}",
        "\\includegraphics{https://exemple.fr/x.png}",
      ]) {
        const html = renderMath(latex, false);
        assert.equal(typeof html, "string", latex);
        assert.equal(/<a\b|<img\b|\sonclick=|href="javascript/i.test(html), false, `${latex} → ${html.slice(0, 200)}`);
      }
    });
  });

  test("prices and formulas together", () => {
    const html = withTypesetter(katex, () => renderMarkdown("Total 5 $ et 10 $, soit $x^2$."));
    assert.ok(html.startsWith("<p>Total 5 $ et 10 $, soit <span class=\"katex\">"));
    assert.equal((html.match(/class="katex"/g) ?? []).length, 1);
  });
});
