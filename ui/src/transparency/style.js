// The style rules of « Mes données », with their own colours: light by default, dark when the
// view follows the system's dark mode and the system prefers it. Added to the document once.

const STYLE_ID = "tr-style";

const STYLE = `
.tr-root { --tr-text: #1a1a1a; --tr-bg: #ffffff; --tr-muted: #666666; --tr-border: #dddddd;
--tr-soft: #f3f4f6; --tr-fail: #b3261e; --tr-ok: #1f7a3a; --tr-accent: #2458d6;
color: var(--tr-text); background: var(--tr-bg); font-size: 0.92rem; }
@media (prefers-color-scheme: dark) {
.tr-root.tr-auto { --tr-text: #f2f2f2; --tr-bg: #262626; --tr-muted: #b0b0b0; --tr-border: #454545;
  --tr-soft: #333333; --tr-fail: #ff8a80; --tr-ok: #7bd88f; --tr-accent: #6c9bff; }
}
.tr-root [hidden] { display: none !important; }
.tr-intro { margin: 0 0 0.6rem; color: var(--tr-muted); }
.tr-tabs { display: flex; gap: 0.3rem; border-bottom: 1px solid var(--tr-border); margin-bottom: 0.6rem; }
.tr-tab { border: 1px solid transparent; border-bottom: none; border-radius: 6px 6px 0 0;
background: none; padding: 0.35rem 0.7rem; color: var(--tr-muted); cursor: pointer; }
.tr-tab[aria-selected="true"] { border-color: var(--tr-border); background: var(--tr-bg); color: var(--tr-text); font-weight: 600; }
.tr-toolbar { display: flex; flex-wrap: wrap; align-items: center; gap: 0.5rem; margin-bottom: 0.5rem; }
.tr-toolbar select { width: auto; max-width: 100%; }
.tr-count { color: var(--tr-muted); flex: 1; }
.tr-list { display: flex; flex-direction: column; gap: 0.3rem; }
.tr-row { border: 1px solid var(--tr-border); border-radius: 8px; }
.tr-head { display: flex; align-items: flex-start; gap: 0.5rem; padding: 0.4rem 0.6rem; cursor: pointer;
width: 100%; text-align: left; border: none; background: none; color: inherit; font: inherit; }
.tr-time { color: var(--tr-muted); font-variant-numeric: tabular-nums; }
.tr-main { flex: 1; min-width: 0; }
.tr-title { font-weight: 600; display: block; }
.tr-route, .tr-sub, .tr-cell-main { display: block; }
.tr-route, .tr-mono { font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 0.85em; overflow-wrap: anywhere; }
.tr-route { color: var(--tr-muted); }
.tr-pills { display: flex; flex-wrap: wrap; gap: 0.25rem; margin-top: 0.2rem; }
.tr-pill { border: 1px solid var(--tr-border); border-radius: 999px; padding: 0 0.45rem; font-size: 0.82em; background: var(--tr-soft); }
.tr-pill-fail { color: var(--tr-fail); border-color: var(--tr-fail); }
.tr-pill-sealed { color: var(--tr-ok); }
.tr-details { padding: 0.4rem 0.8rem 0.7rem; border-top: 1px solid var(--tr-border); }
.tr-section { margin: 0.5rem 0 0.2rem; font-weight: 600; }
.tr-path { display: flex; flex-wrap: wrap; align-items: center; gap: 0.35rem; }
.tr-box { border: 1px solid var(--tr-border); border-radius: 6px; padding: 0.3rem 0.5rem; background: var(--tr-soft); max-width: 100%; }
.tr-box-label { font-weight: 600; display: block; }
.tr-arrow { color: var(--tr-muted); }
.tr-body { white-space: pre-wrap; overflow-wrap: anywhere; margin: 0; padding: 0.4rem; background: var(--tr-soft);
border-radius: 6px; max-height: 24rem; overflow: auto; font-family: ui-monospace, "DejaVu Sans Mono", monospace; font-size: 0.85em; }
.tr-more { margin-top: 0.3rem; }
.tr-note { color: var(--tr-muted); margin: 0.3rem 0; }
.tr-stored { margin: 0.2rem 0; padding-left: 1.1rem; }
.tr-card { border: 1px solid var(--tr-border); border-radius: 8px; padding: 0.6rem 0.8rem; margin-bottom: 0.6rem; }
.tr-card h3 { margin: 0 0 0.4rem; font-size: 1rem; }
.tr-table { border-collapse: collapse; width: 100%; margin: 0.4rem 0; }
.tr-table th, .tr-table td { border: 1px solid var(--tr-border); padding: 0.25rem 0.4rem; text-align: left; vertical-align: top; }
.tr-sub { color: var(--tr-muted); font-size: 0.85em; }
.tr-facts { margin: 0.4rem 0; }
.tr-fact-label { font-weight: 600; }
.tr-error { color: var(--tr-fail); }
`;

export function addStyle(doc) {
  if (doc.getElementById(STYLE_ID)) return;
  const style = doc.createElement("style");
  style.id = STYLE_ID;
  style.textContent = STYLE;
  (doc.head ?? doc.documentElement).append(style);
}
