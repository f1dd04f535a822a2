// Indexing a folder of small office documents in the real window (WebKitGTK), against the fake
// platform, first file included.
//
// Each run is a fresh application (build/telva-desk under Xvfb, driven through WebKitWebDriver as
// in tests/e2e/): the way in, then a read-only project created on a folder of 40 small documents
// (Word, Excel and PowerPoint, made with the test environment's Python, which also runs the
// office worker), which the page indexes at once. The figure is the whole job as the page sees
// it, from its call of index_project_files to the reply: files per second, first file included,
// and apart the first file (from the job's first start text to its second) and the steady pace of
// the others. Run it on two cores as the figures of record are made:
//
//   taskset -c 0,1 node bench/page/index-window.mjs [runs] [program ...]
//
// (default 3 runs of build/telva-desk). Several programs are run in turn, run after run, and each
// is compared with the first; the machine's load moves the figures, so compare within one run.
import { execFile } from "node:child_process";
import fs from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { Road } from "../../tests/e2e/support/road.mjs";
import { BINARY, ROOT, waitFor } from "../../tests/e2e/support/window.mjs";

const RUNS = Number(process.argv[2]) || 3;
const PROGRAMS = process.argv.slice(3).length > 0 ? process.argv.slice(3) : [BINARY];
const FILES = 40;
const PYTHON = path.join(ROOT, "build", "venv", "bin", "python");

const run = promisify(execFile);

// Makes the documents in a folder of their own and answers their names and bytes.
const MAKE = `
import sys, docx, openpyxl, pptx
folder, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    kind = ("docx", "xlsx", "pptx")[i % 3]
    name = f"{folder}/note-{i:02d}.{kind}"
    text = f"Note {i} : le préavis de résiliation est de {i % 6 + 1} mois."
    if kind == "docx":
        d = docx.Document(); d.add_paragraph(text); d.save(name)
    elif kind == "xlsx":
        w = openpyxl.Workbook(); w.active["A1"] = text; w.active["B1"] = i; w.save(name)
    else:
        p = pptx.Presentation(); s = p.slides.add_slide(p.slide_layouts[5]); s.shapes.title.text = text; p.save(name)
`;

async function documents() {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), "telva-bench-docs-"));
  try {
    await run(PYTHON, ["-c", MAKE, dir, String(FILES)]);
    const files = {};
    for (const name of await fs.readdir(dir)) files[name] = await fs.readFile(path.join(dir, name));
    return files;
  } finally {
    await fs.rm(dir, { recursive: true, force: true });
  }
}

// Installed in the page before the project is created: when the job's call leaves and its reply
// comes, and when each file's start text arrives.
const PROBE = `
  const bench = (window.__bench = { callAt: 0, replyAt: 0, starts: [], reply: null, calls: [] });
  window.addEventListener("telva-bridge:call", (e) => {
    try { bench.calls.push([JSON.parse(e.detail).name, performance.now()]); } catch {}
    if (typeof e.detail !== "string" || !e.detail.includes('"index_project_files"')) return;
    bench.callAt = performance.now();
    bench.reply = '{"id":' + JSON.parse(e.detail).id + ",";
  }, true);
  window.addEventListener("telva-bridge:reply", (e) => {
    if (bench.reply && !bench.replyAt && typeof e.detail === "string" && e.detail.startsWith(bench.reply)) {
      bench.replyAt = performance.now();
    }
  }, true);
  window.addEventListener("telva-bridge:event", (e) => {
    let message;
    try { message = JSON.parse(e.detail); } catch { return; }
    const detail = message.event === "index-progress" && message.payload && message.payload.detail;
    if (typeof detail === "string" && detail.startsWith("Indexation ") && !detail.includes(" — ")) {
      bench.starts.push(performance.now());
    }
  }, true);
`;

async function indexOnce(program, files) {
  const road = await Road.start({
    prefix: "telva-bench-index-",
    folderName: "Notes",
    files,
    env: { PYTHON },
    binary: program,
  });
  try {
    let times;
    await road.run("bench-index-window", async () => {
      await road.enter();
      await road.page.execute(PROBE);
      await road.createReadOnlyProject();
      times = await waitFor(
        () => road.page.execute("const b = window.__bench; return b.replyAt > 0 ? b : null;"),
        { timeout: 180000, interval: 20, what: "la fin de l'indexation" },
      );
      // The status is read again once the job has ended: « … » until the page has it.
      const status = await waitFor(
        async () => {
          const text = await road.text("#index-status");
          return text && text !== "…" && !text.startsWith("Indexation en cours") ? text : null;
        },
        { timeout: 30000, interval: 20, what: "l'état de l'index" },
      );
      if (status !== `${FILES} sur ${FILES} indexé(s)`) throw new Error(`index: ${status}`);
    });
    if (times.starts.length !== FILES) throw new Error(`${times.starts.length} start texts`);
    const total = times.replyAt - times.callAt;
    return {
      rate: (FILES * 1000) / total,
      first: times.starts[1] - times.starts[0],
      before: times.starts[0] - times.callAt,
      calls: times.calls.map(([n, t]) => `${n}@${(t - times.callAt).toFixed(0)}`).join(" "),
      firstFour: times.starts.slice(0, 5).map((t, i, a) => (i > 0 ? t - a[i - 1] : 0)).slice(1),
      steady: ((FILES - 1) * 1000) / (times.replyAt - times.starts[1]),
    };
  } finally {
    await road.stop();
  }
}

function summary(values, digits = 1) {
  const sorted = [...values].sort((a, b) => a - b);
  const median = sorted[Math.floor(sorted.length / 2)];
  return { text: `${sorted[0].toFixed(digits)}–${sorted[sorted.length - 1].toFixed(digits)} (médiane ${median.toFixed(digits)})`, median };
}

const files = await documents();
const seen = PROGRAMS.map(() => []);
for (let i = 0; i < RUNS; i++) {
  for (const [k, program] of PROGRAMS.entries()) seen[k].push(await indexOnce(program, files));
}
const cores = (await fs.readFile("/proc/self/status", "utf8")).match(/^Cpus_allowed_list:\s*(.*)$/m)?.[1];
console.log(`real window, ${RUNS} runs, ${FILES} small office documents, cores ${cores}`);
let reference;
for (const [k, program] of PROGRAMS.entries()) {
  const rate = summary(seen[k].map((r) => r.rate));
  const first = summary(seen[k].map((r) => r.first), 0);
  const steady = summary(seen[k].map((r) => r.steady));
  reference ??= rate.median;
  console.log(program);
  console.log(`  files/s, first file included: ${rate.text}, ×${(rate.median / reference).toFixed(2)} the first program`);
  console.log(`  first file: ${first.text} ms; the others: ${steady.text} files/s; before the first: ${summary(seen[k].map((r) => r.before), 0).text} ms`);
  for (const r of seen[k]) console.log(`    ${r.rate.toFixed(1)} files/s; the first four files: ${r.firstFour.map((t) => t.toFixed(0)).join(", ")} ms; ${r.calls}`);
}
