"""The read operation: plain text of workbooks, Word documents, presentations and PDF files."""

import re
import zipfile

import openpyxl
import pytest

import office_docs
from conftest import run_worker


def read(path, **extra):
    return run_worker({"operation": "read", "path": str(path), **extra})


def test_workbook_leaves_out_hidden_rows_and_columns(tmp_path):
    path = office_docs.xlsx(tmp_path / "t.xlsx", {"Ventes": {
        "rows": [["a1", "b1", "c1", "d1"], ["a2", None, "c2", 4], ["a3", "b3", "c3", "d3"],
                 [], [None, 2.5, "c5", True]],
        "hidden_cols": "C", "hidden_rows": [3]}})
    assert read(path).result == (
        "Feuille « Ventes » :\n"
        "a1 | b1 | d1\n"
        "a2 |  | 4\n"
        " |  | \n"          # an empty row inside the used range stays
        " | 2.5 | True")


@pytest.mark.parametrize("sheets, request_sheet, expected", [
    # only the visible sheet among three
    ({"Brouillon": {"rows": [["x"]], "state": "hidden"}, "Notes": {"rows": [["n"]]},
      "Archive": {"rows": [["y"]], "state": "veryHidden"}}, None, "Feuille « Notes » :\nn"),
    # every sheet hidden: all of them, in workbook order
    ({"Un": {"rows": [["1"]], "state": "hidden"}, "Deux": {"rows": [["2"]], "state": "hidden"}},
     None, "Feuille « Un » :\n1\n\nFeuille « Deux » :\n2"),
    # a named hidden sheet alone
    ({"Un": {"rows": [["1"]]}, "Deux": {"rows": [["2"]], "state": "hidden"}}, "Deux",
     "Feuille « Deux » :\n2"),
    # a name that is no sheet: the visible ones
    ({"Un": {"rows": [["1"]]}, "Deux": {"rows": [["2"]]}}, "Trois",
     "Feuille « Un » :\n1\n\nFeuille « Deux » :\n2"),
    # every column hidden: the heading alone; an empty sheet: the heading alone
    ({"Masquée": {"rows": [["a", "b"]], "hidden_cols": "AB"}, "Vide": {}}, None,
     "Feuille « Masquée » :\n\n\nFeuille « Vide » :\n"),
])
def test_workbook_sheet_choice(tmp_path, sheets, request_sheet, expected):
    path = office_docs.xlsx(tmp_path / "t.xlsx", sheets)
    extra = {"sheet": request_sheet} if request_sheet else {}
    assert read(path, **extra).result == expected


def _with_cached_value(path, cell, formula, cached):
    """Rewrites the workbook so that cell holds formula with a last computed value, as a
    spreadsheet application saves it."""
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    sheet = members["xl/worksheets/sheet1.xml"].decode()
    sheet, count = re.subn(rf'<c r="{cell}"[^>]*>.*?</c>',
                           f'<c r="{cell}"><f>{formula}</f><v>{cached}</v></c>', sheet)
    assert count == 1
    members["xl/worksheets/sheet1.xml"] = sheet.encode()
    office_docs.zip_file(path, members)


def test_formula_gives_its_last_computed_value(tmp_path):
    path = office_docs.xlsx(tmp_path / "calc.xlsm", {"F": {"rows": [[21, "=A1*2", "=A1+1"]]}})
    _with_cached_value(path, "B1", "A1*2", 42)
    # C1 was never computed by a spreadsheet application: empty, not its formula
    assert read(path).result == "Feuille « F » :\n21 | 42 | "


def test_older_workbook_is_read_whole_hidden_sheets_included(tmp_path):
    path = office_docs.xls(tmp_path / "ancien.xls", {
        "Visible": ([["nom", 3], ["", "x"]], False), "Cachée": ([["secret"]], True)})
    result = read(path, sheet="Cachée").result
    assert result == "Feuille « Visible » :\nnom | 3.0\n | x\n\nFeuille « Cachée » :\nsecret"


def test_stray_far_cell_costs_only_its_lines(tmp_path, office_module):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws["A1"] = "début"
    ws["C200000"] = "fin"
    wb.save(tmp_path / "loin.xlsx")
    lines = read(tmp_path / "loin.xlsx").result.split("\n")
    assert len(lines) == 200001 and lines[1] == "début |  | " and lines[-1] == " |  | fin"


def test_used_range_beyond_reason_is_refused(tmp_path):
    wb = openpyxl.Workbook()
    wb.active["A1"] = "début"
    wb.active["XFD1048576"] = "fin"
    wb.save(tmp_path / "immense.xlsx")
    assert read(tmp_path / "immense.xlsx").error == (
        "feuille « Sheet » trop grande (1048576 lignes × 16384 colonnes) : lecture refusée")


class _WithoutCellMap:
    """A worksheet seen through the public interface only."""

    def __init__(self, ws):
        for name in ("title", "row_dimensions", "column_dimensions", "max_column", "iter_rows"):
            setattr(self, name, getattr(ws, name))


@pytest.mark.parametrize("view", [lambda ws: ws, _WithoutCellMap], ids=["cells", "walk"])
def test_sparse_rows_match_walking_the_range(office_module, view):
    wb = openpyxl.Workbook()
    ws = wb.active
    for ref, value in {"B2": 1, "D2": "x", "A5": 0, "E7": "fin", "C3": None}.items():
        ws[ref] = value
    ws.merge_cells("B4:C4")
    ws.column_dimensions["D"].hidden = True
    ws.row_dimensions[5].hidden = True
    # read before walking: walking the range creates every cell it passes
    rows = office_module._sheet_rows(view(ws), [10**9])
    hidden = office_module._hidden_columns(ws)
    walked = [" | ".join("" if c.value is None else str(c.value) for c in row
                         if c.column not in hidden)
              for row in ws.iter_rows() if row[0].row != 5]
    assert rows == walked and len(rows) == 6


def test_word_paragraphs_then_table_rows(tmp_path):
    path = office_docs.docx_file(tmp_path / "w.docx", ["Premier", "", "Second"],
                                 tables=[[["a", "b"], ["c", "d"]]])
    assert read(path).result == "Premier\nSecond\na | b\nc | d"


def test_presentation_parts_per_slide(tmp_path):
    path = office_docs.pptx_file(tmp_path / "p.pptx", [("Titre", "Corps"), None, ("Fin", "")])
    assert read(path).result == "Diapositive 1:\nTitre\nCorps\n\nDiapositive 2:\n\nDiapositive 3:\nFin"


@pytest.mark.parametrize("make, expected", [
    (lambda p: office_docs.docx_file(p / "vide.docx", []), "(document vide)"),
    (lambda p: office_docs.pptx_file(p / "vide.pptx", []), "(présentation vide)"),
])
def test_empty_documents(tmp_path, make, expected):
    assert read(make(tmp_path)).result == expected


def test_pdf_without_pages(tmp_path):
    from pypdf import PdfWriter
    path = tmp_path / "vide.pdf"
    with open(path, "wb") as f:
        PdfWriter().write(f)
    assert read(path).result == "(PDF sans page)"


def test_pdf_scanned_page_without_ocr_makes_no_call(tmp_path):
    path = office_docs.pdf(tmp_path / "scan.pdf", ["Un", None, "Trois"])
    assert read(path).result == (
        "Page 1 :\nUn\n\n"
        "Page 2 : (aucun texte extractible — page image/scan ? connexion à la plateforme "
        "requise pour l'OCR)\n\n"
        "Page 3 :\nTrois")


@pytest.mark.parametrize("text, repaired", [
    ("Un\n \nmot\n \npar\n \nligne", "Un mot par ligne"),
    ("a\n \n \nb", "a  \nb"),                    # left to right, without overlap
    ("Paragraphe.\n\nSuivant.", "Paragraphe.\n\nSuivant."),
    ("ligne  \n  autre", "ligne  \n  autre"),
])
def test_word_per_line_repair(office_module, text, repaired):
    assert office_module._repair_word_per_line_pdf_text(text) == repaired


def test_pdf_word_per_line_reads_as_one_line(tmp_path):
    path = office_docs.pdf(tmp_path / "mots.pdf", ["Un\n \nmot\n \npar\n \nligne"])
    assert read(path).result == "Page 1 :\nUn mot par ligne"


def test_pdf_with_owner_password_only_opens(tmp_path):
    from pypdf import PdfReader, PdfWriter
    plain = office_docs.pdf(tmp_path / "clair.pdf", ["Confidentiel"])
    writer = PdfWriter(clone_from=PdfReader(plain))
    writer.encrypt(user_password="", owner_password="propriétaire", algorithm="AES-256")
    with open(tmp_path / "protégé.pdf", "wb") as f:
        writer.write(f)
    assert read(tmp_path / "protégé.pdf").result == "Page 1 :\nConfidentiel"
