"""index_chunks: passages with a unit and a label that say where they lie."""

import pytest

import office_docs
from conftest import run_worker


def index(path, **extra):
    return run_worker({"operation": "index_chunks", "path": str(path), **extra})


def test_word_paragraphs_by_forty(tmp_path):
    paragraphs = [f"p{n}" for n in range(1, 96)]
    result = index(office_docs.docx_file(tmp_path / "w.docx", paragraphs)).result
    assert [(p["unit"], p["label"]) for p in result] == [
        ("paragraphs", "paragraphes 1-40"), ("paragraphs", "paragraphes 41-80"),
        ("paragraphs", "paragraphes 81-95")]
    assert result[2]["text"] == "\n".join(paragraphs[80:])


def test_word_table_rows_count_as_entries_and_blank_groups_are_dropped(tmp_path):
    paragraphs = ["intro"] + [" "] * 39 + ["  "] * 40
    path = office_docs.docx_file(tmp_path / "w.docx", paragraphs, tables=[[["a", "b"]]])
    assert index(path).result == [
        {"unit": "paragraphs", "label": "paragraphes 1-40", "text": "intro\n" + "\n".join([" "] * 39)},
        {"unit": "paragraphs", "label": "paragraphes 81-81", "text": "a | b"}]


def test_text_lines_by_sixty_blank_groups_dropped(tmp_path):
    lines = [f"ligne {n}" if not 61 <= n <= 120 else "   " for n in range(1, 131)]
    path = tmp_path / "notes.md"
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    result = index(path).result
    assert [p["label"] for p in result] == ["lignes 1-60", "lignes 121-130"]
    assert all(p["unit"] == "lines" for p in result)
    assert result[1]["text"] == "\n".join(lines[120:])


@pytest.mark.parametrize("data, text", [
    ("Café crème, à l’été".encode("cp1252"), "Café crème, à l’été"),
    (b"\xef\xbb\xbfPremi\xc3\xa8re ligne", "Première ligne"),
    (b"a\r\nb\rc\x0bd\xe2\x80\xa8e", "a\nb\nc\nd\ne"),  # every line boundary splitlines knows
    # 0x81 is undefined in Windows-1252: UTF-8 with replacement
    (b"ok \x81 \xc3\xa9", "ok \ufffd é"),
])
def test_text_decoding(tmp_path, data, text):
    path = tmp_path / "data.csv"
    path.write_bytes(data)
    [passage] = index(path).result
    assert passage["text"] == text


@pytest.mark.parametrize("name, content, outcome", [
    ("data.CSV", b"a;b\n1;2", [{"unit": "lines", "label": "lignes 1-2", "text": "a;b\n1;2"}]),
    ("vide.txt", b"", []),
    ("blanc.log", b"  \n\t\n", []),
    ("archive.zip", None, "format bureautique non reconnu"),
    ("script.py", b"print(1)", "format bureautique non reconnu"),
    ("absent.txt", "missing", "format bureautique non reconnu"),
])
def test_text_suffixes(tmp_path, name, content, outcome):
    path = tmp_path / name
    if content is None:
        office_docs.zip_file(path, {"a.txt": "x"})
    elif content != "missing":
        path.write_bytes(content)
    run = index(path)
    if isinstance(outcome, str):
        assert run.error == outcome
    else:
        assert run.result == outcome


def test_pdf_named_as_text_is_indexed_as_pdf(tmp_path):
    path = office_docs.pdf(tmp_path / "notes.txt", ["Un", "Deux"])
    assert index(path).result == [{"unit": "page", "label": "page 1", "text": "Un"},
                                  {"unit": "page", "label": "page 2", "text": "Deux"}]


def test_workbook_one_passage_per_filled_sheet(tmp_path):
    path = office_docs.xlsx(tmp_path / "t.xlsx", {
        "Vide": {}, "Chiffres": {"rows": [["a", 1], ["b", 2]], "hidden_rows": [2]},
        "Cachée": {"rows": [["secret"]], "state": "hidden"}})
    assert index(path).result == [{"unit": "sheet", "label": "feuille « Chiffres »",
                                   "text": "a | 1"}]


def test_workbook_named_sheet_and_older_workbook(tmp_path):
    path = office_docs.xlsx(tmp_path / "t.xlsx", {"A": {"rows": [["1"]]},
                                                  "B": {"rows": [["2"]], "state": "hidden"}})
    assert index(path, sheet="B").result == [
        {"unit": "sheet", "label": "feuille « B »", "text": "2"}]
    old = office_docs.xls(tmp_path / "v.xls", {"X": ([["x"]], False), "Y": ([["y"]], True),
                                               "Z": ([], False)})
    assert [p["label"] for p in index(old).result] == ["feuille « X »", "feuille « Y »"]


def test_presentation_one_passage_per_slide_with_text(tmp_path):
    path = office_docs.pptx_file(tmp_path / "p.pptx", [("T1", "C1"), None, ("T3", "")])
    assert index(path).result == [
        {"unit": "slide", "label": "diapositive 1", "text": "T1\nC1"},
        {"unit": "slide", "label": "diapositive 3", "text": "T3"}]
