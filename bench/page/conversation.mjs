// The long conversation of the page's benchmarks: a document-analysis conversation where each
// turn reads TOOL_CALLS_PER_TURN passages of the project's documents, one tool call per model
// step, then answers citing some of them.
const TOOL_CALLS_PER_TURN = 30;
const PASSAGES_PER_RESULT = 5;
const PASSAGE_CHARS = 1440;

export function conversation(turns) {
  const list = [];
  let at = 1748849400;
  let id = 1;
  let marker = 0;
  const push = (m) => list.push({ id: id++, created_at: (at += 2), ...m });
  const filler = (n) => "Le prestataire s'engage à maintenir les équipements en état de marche. ".repeat(Math.ceil(PASSAGE_CHARS / 70)).slice(0, n);
  for (let t = 0; t < turns; t++) {
    push({ role: "user", content: `Analyse les contrats du lot ${t + 1} et résume les obligations.` });
    const cited = [];
    for (let c = 0; c < TOOL_CALLS_PER_TURN; c++) {
      const callId = `call-${t}-${c}`;
      push({
        role: "assistant",
        content: "",
        tool_calls: [{ id: callId, type: "function", function: { name: "search_project_documents", arguments: JSON.stringify({ query: `obligations lot ${t + 1} partie ${c + 1}` }) } }],
      });
      const passages = [];
      for (let p = 0; p < PASSAGES_PER_RESULT; p++) {
        marker++;
        passages.push(`[S${marker}] contrats/lot-${t + 1}/contrat-${c + 1}.pdf · page ${p + 1} — pertinence 0.${70 + p}, termes 2/3\n${filler(PASSAGE_CHARS)}`);
      }
      if (c % 10 === 0) cited.push(marker);
      push({ role: "tool", tool_call_id: callId, content: passages.join("\n") });
    }
    push({ role: "assistant", content: `## Lot ${t + 1}\n\n${cited.map((m) => `- Obligation de maintenance [S${m}]`).join("\n")}\n\nEn résumé, **trois** obligations.` });
  }
  return list;
}
