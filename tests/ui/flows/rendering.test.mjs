// Rendered answers inside the real page: the math library, its fonts and style sheet, the
// layout of wide formulas and tables, and hostile texts that must stay inert in the DOM.
import assert from "node:assert/strict";
import { startedUp, usePage } from "../support/page.mjs";

const pageTest = usePage();

/** Renders `texts` into `.md` boxes of `width` pixels; returns the ids of the boxes. */
function renderIntoPage(app, texts, width = 320) {
  return app.page.evaluate(
    async ([list, w]) => {
      const { renderMarkdown } = await import("/src/markdown.js");
      return list.map((text, i) => {
        const box = document.createElement("div");
        box.className = "md";
        box.id = `md-${i}`;
        box.style.width = `${w}px`;
        box.innerHTML = renderMarkdown(text);
        document.body.append(box);
        return box.id;
      });
    },
    [texts, width],
  );
}

pageTest("formulas are typeset with the embedded fonts and style sheet", async (app) => {
  await startedUp(app);
  await renderIntoPage(app, ["Soit $x^2 + \\mathbb{R}$ et $$\\int_0^1 f(t)\\,dt$$"]);
  const state = await app.page.evaluate(async () => {
    await document.fonts.ready;
    const box = document.getElementById("md-0");
    const inline = box.querySelector(".katex:not(.katex-display .katex)");
    return {
      inline: Boolean(inline),
      display: box.querySelectorAll(".katex-display").length,
      family: getComputedStyle(box.querySelector(".katex")).fontFamily,
      main: document.fonts.check("16px KaTeX_Main"),
      ams: document.fonts.check("16px KaTeX_AMS"),
    };
  });
  assert.deepEqual(state, { inline: true, display: 1, family: "KaTeX_Main, \"Times New Roman\", serif", main: true, ams: true });
  for (const font of ["KaTeX_Main-Regular.woff2", "KaTeX_AMS-Regular.woff2"]) {
    assert.ok(app.served.includes(`/vendor/katex/fonts/${font}`), `${font} served from the page's files`);
  }
  assert.equal(app.served.filter((p) => /\.(woff|ttf)$/.test(p)).length, 0);
});

pageTest("a wide display formula scrolls from the left; a narrow one stays centred; wide tables scroll", async (app) => {
  await startedUp(app);
  const wide = `$$${Array.from({ length: 40 }, (_, i) => `x_{${i}}`).join(" + ")}$$`;
  const table = `| ${Array.from({ length: 30 }, (_, i) => `colonne${i}`).join(" | ")} |\n|${"---|".repeat(30)}`;
  await renderIntoPage(app, [wide, "$$x$$", table]);
  const layout = await app.page.evaluate(() => {
    const measure = (id, selector, inner) => {
      const outer = document.querySelector(`#${id} ${selector}`);
      const content = outer.querySelector(inner);
      const o = outer.getBoundingClientRect();
      const c = content.getBoundingClientRect();
      return { scrolls: outer.scrollWidth > outer.clientWidth, left: Math.round(c.left - o.left), right: Math.round(o.right - c.right) };
    };
    return {
      wide: measure("md-0", ".katex-display", ".katex"),
      narrow: measure("md-1", ".katex-display", ".katex"),
      table: measure("md-2", ".md-table", "table"),
      pageScrolls: document.documentElement.scrollWidth > document.documentElement.clientWidth,
    };
  });
  assert.equal(layout.wide.scrolls, true);
  assert.equal(layout.wide.left, 0);
  assert.equal(layout.narrow.scrolls, false);
  assert.ok(layout.narrow.left > 50 && Math.abs(layout.narrow.left - layout.narrow.right) <= 1, JSON.stringify(layout.narrow));
  assert.equal(layout.table.scrolls, true);
  assert.equal(layout.pageScrolls, false, "nothing widens the page itself");
});

const HOSTILE = [
  "<script>window.__pwned = 'script'</script>",
  "<img src=x onerror=\"window.__pwned = 'img'\">",
  "<svg onload=\"window.__pwned = 'svg'\"></svg>",
  "[x](javascript:window.__pwned='link')",
  "[x](https://a.fr/\"onmouseover=\"window.__pwned='attr')",
  "**<iframe src=javascript:window.__pwned='iframe'>**",
  "| <img src=x onerror=window.__pwned='cell'> | b |\n|---|---|\n| c | <script>window.__pwned='row'</script> |",
  "```\n<img src=x onerror=window.__pwned='code'>\n```",
  "\u0000MATH0\u0000<img src=x onerror=window.__pwned='token'> $x$",
  "$\\href{javascript:window.__pwned='href'}{clic}$",
  "$\\htmlData{onclick=window.__pwned}{y}$ \\(\\url{javascript:alert(1)}\\)",
  "$$\\text{<img src=x onerror=window.__pwned='text'>}$$",
  "[<img src=x onerror=window.__pwned='label'>](https://exemple.fr)",
];

pageTest("hostile texts stay inert once inserted into the page", async (app) => {
  await startedUp(app);
  await renderIntoPage(app, HOSTILE);
  await app.page.clock.runFor(1000);
  const report = await app.page.evaluate(() => {
    const boxes = [...document.querySelectorAll(".md")];
    const bad = [];
    for (const box of boxes) {
      for (const el of box.querySelectorAll("*")) {
        const tag = el.tagName.toLowerCase();
        if (["script", "img", "iframe", "object", "embed", "form", "input", "style", "link"].includes(tag)) bad.push(`${box.id}: <${tag}>`);
        for (const attr of el.attributes) {
          if (/^on/i.test(attr.name)) bad.push(`${box.id}: ${tag}[${attr.name}]`);
          if (/^\s*javascript:/i.test(attr.value)) bad.push(`${box.id}: ${tag}[${attr.name}=${attr.value}]`);
        }
        if (tag === "a") {
          if (!/^https?:\/\//.test(el.getAttribute("href") ?? "")) bad.push(`${box.id}: a[href=${el.getAttribute("href")}]`);
          if (el.getAttribute("rel") !== "noopener noreferrer" || el.getAttribute("target") !== "_blank") bad.push(`${box.id}: a without rel/target`);
        }
      }
    }
    return { bad, pwned: window.__pwned ?? null, links: document.querySelectorAll(".md a").length };
  });
  assert.deepEqual(report.bad, []);
  assert.equal(report.pwned, null);
  assert.equal(report.links, 2, "the two https links become links, nothing else does");
});
