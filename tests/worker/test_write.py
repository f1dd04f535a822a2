"""The writing operations: a cell, a Word document, slides, PDF pages, merging, stamping."""

import os
import re

import openpyxl
import pytest
from pypdf import PdfReader

import office_docs
from conftest import run_worker

CM = 72 / 2.54
A4 = (595.2756, 841.8898)


def write(path, operation, **members):
    return run_worker({"operation": operation, "path": str(path), **members})


def image_placements(path, page_index):
    """(width, height, x, y) of every image drawn on a page, in points."""
    data = PdfReader(str(path)).pages[page_index].get_contents().get_data().decode("latin-1")
    return [tuple(float(v) for v in m) for m in re.findall(
        r"([\d.-]+) 0 0 ([\d.-]+) ([\d.-]+) ([\d.-]+) cm\s*/\S+ Do", data)]


def assert_close(actual, expected):
    assert len(actual) == len(expected) and all(
        abs(a - e) < 0.01 for a, e in zip(actual, expected)), (actual, expected)


def page_text(path, index):
    return PdfReader(str(path)).pages[index].extract_text().strip()


# --- write_cell ---------------------------------------------------------------------------

@pytest.fixture
def workbook(tmp_path):
    path = office_docs.xlsx(tmp_path / "budget.xlsx", {
        "Janvier": {"rows": [["poste", "montant"], ["loyer", 800], ["total", "=SUM(B2:B2)"]]},
        "Février": {"rows": [["poste", "montant"]]}}, active="Février")
    return path


@pytest.mark.parametrize("members, result, sheet, cell, value", [
    ({"sheet": "Janvier", "cell": "B2", "value": 950.5},
     "Janvier!B2 : 800 → 950.5", "Janvier", "B2", 950.5),
    # a sheet that does not exist: the active sheet is written, the requested name reported
    ({"sheet": "Mars", "cell": "C1", "value": "note"},
     "Mars!C1 : None → note", "Février", "C1", "note"),
    ({"cell": "A1", "value": True}, "Février!A1 : poste → True", "Février", "A1", True),
    ({"sheet": "", "cell": "$a$1", "value": None}, "Février!$a$1 : poste → None",
     "Février", "A1", None),
    ({"sheet": "Janvier", "cell": "A1", "value": "=B2*2"}, "Janvier!A1 : poste → =B2*2",
     "Janvier", "A1", "=B2*2"),
])
def test_write_cell(workbook, members, result, sheet, cell, value):
    assert write(workbook, "write_cell", **members).result == result
    wb = openpyxl.load_workbook(workbook)
    assert wb[sheet][cell].value == value
    assert wb["Janvier"]["B3"].value == "=SUM(B2:B2)", "formulas stay formulas"


@pytest.mark.parametrize("cell, error", [
    (None, "cell doit être une référence Excel, par exemple B4"),
    (4, "cell doit être une référence Excel, par exemple B4"),
    ("B", "Invalid cell coordinates (B)"),
    ("A1:B2", "Invalid cell coordinates (A1:B2)"),
])
def test_write_cell_bad_reference_writes_nothing(workbook, cell, error):
    before = workbook.read_bytes()
    members = {"value": 1} if cell is None else {"cell": cell, "value": 1}
    assert write(workbook, "write_cell", **members).error == error
    assert workbook.read_bytes() == before


@pytest.mark.parametrize("name", ["macros.xlsm", "MACROS.XLSM"])
def test_write_cell_keeps_the_macros_of_a_macro_workbook(tmp_path, name):
    import zipfile
    path = office_docs.xlsx(tmp_path / name, {"F": {"rows": [["a"]]}})
    with zipfile.ZipFile(path) as archive:
        members = {n: archive.read(n) for n in archive.namelist()}
    members["xl/vbaProject.bin"] = b"projet VBA"
    office_docs.zip_file(path, members)
    assert write(path, "write_cell", cell="B1", value=2).result == "F!B1 : None → 2"
    with zipfile.ZipFile(path) as archive:
        assert archive.read("xl/vbaProject.bin") == b"projet VBA"


def test_write_cell_refusals(tmp_path):
    old = office_docs.xls(tmp_path / "ancien.xls", {"F": ([["a"]], False)})
    assert write(old, "write_cell", cell="A1", value=1).error == \
        "écriture des anciens .xls non prise en charge sans conversion LibreOffice"
    assert "No such file or directory" in write(tmp_path / "absent.xlsx", "write_cell",
                                                cell="A1", value=1).error


# --- write_docx and write_pptx ------------------------------------------------------------

def test_write_docx_replaces_the_file(tmp_path):
    path = office_docs.pdf(tmp_path / "compte-rendu.docx", ["ancien contenu"])
    run = write(path, "write_docx", paragraphs=["Titre", 42, "Fin\u00a0!"])
    assert run.result == f"Écrit : {path} (3 paragraphe(s))"
    assert office_docs.docx_paragraphs(path) == ["Titre", "42", "Fin\u00a0!"]
    assert write(tmp_path / "vide.docx", "write_docx").result == \
        f"Écrit : {tmp_path / 'vide.docx'} (0 paragraphe(s))"


def test_write_docx_paragraphs_must_be_a_list(tmp_path):
    assert write(tmp_path / "a.docx", "write_docx", paragraphs="un texte").error == \
        "paragraphs doit être une liste"
    assert not (tmp_path / "a.docx").exists()


def test_write_pptx_appends_to_an_existing_presentation(tmp_path):
    path = office_docs.pptx_file(tmp_path / "p.pptx", [(f"S{n}", "") for n in range(1, 6)])
    run = write(path, "write_pptx", slides=[{"title": "Six", "body": "Corps\nsuite"}, {}])
    assert run.result == f"Écrit : {path} (2 diapositive(s) ajoutée(s))"
    slides = office_docs.pptx_slides(path)
    assert len(slides) == 7
    assert slides[5] == ["Six", "Corps\nsuite"] and slides[6] == ["", ""]
    assert slides[0][0] == "S1"


def test_write_pptx_new_and_bad_entries(tmp_path):
    path = tmp_path / "neuf.pptx"
    assert write(path, "write_pptx", slides=[{"title": "Seul"}]).result == \
        f"Écrit : {path} (1 diapositive(s) ajoutée(s))"
    assert office_docs.pptx_slides(path) == [["Seul", ""]]
    before = path.read_bytes()
    assert write(path, "write_pptx", slides=["pas un objet"]).error == \
        "'str' object has no attribute 'get'"
    assert path.read_bytes() == before


# --- write_pdf ----------------------------------------------------------------------------

def test_write_pdf_text_flows_over_pages_of_53_lines(tmp_path):
    path = tmp_path / "long.pdf"
    lines = [f"ligne {n}" for n in range(1, 121)]
    run = write(path, "write_pdf", pages=["\n".join(lines)])
    assert run.result == f"PDF créé : {path} (1 page(s) ajoutée(s), 3 page(s) au total)"
    assert page_text(path, 0).split("\n")[-1] == "ligne 53"
    assert page_text(path, 1).split("\n")[0] == "ligne 54"
    assert page_text(path, 2).split("\n")[-1] == "ligne 120"


def test_write_pdf_wraps_at_95_characters_on_blanks(tmp_path):
    words = " ".join(["mot"] * 40)  # 159 characters
    path = tmp_path / "w.pdf"
    write(path, "write_pdf", pages=[words + "\n\nfin"]).result
    text = page_text(path, 0).split("\n")
    assert text == [" ".join(["mot"] * 24), " ".join(["mot"] * 16), "fin"]


def test_write_pdf_completes_an_existing_pdf(tmp_path):
    path = office_docs.pdf(tmp_path / "dossier.pdf", ["Un", "Deux"])
    run = write(path, "write_pdf", pages=["Trois", "Quatre"])
    assert run.result == f"PDF complété : {path} (2 page(s) ajoutée(s), 4 page(s) au total)"
    assert [page_text(path, i) for i in range(4)] == ["Un", "Deux", "Trois", "Quatre"]


def test_write_pdf_replaces_a_file_of_another_kind(tmp_path):
    path = office_docs.docx_file(tmp_path / "x.pdf", ["Word"])
    assert write(path, "write_pdf", pages=["neuf"]).result == \
        f"PDF créé : {path} (1 page(s) ajoutée(s), 1 page(s) au total)"


@pytest.mark.parametrize("size, pixels, expected", [
    # no size: the largest that fits inside the margins, centred
    ({}, (400, 200), (A4[0] - 4 * CM, (A4[0] - 4 * CM) / 2)),
    ({}, (100, 400), ((A4[1] - 4 * CM) / 4, A4[1] - 4 * CM)),
    ({"width": 10}, (400, 200), (10 * CM, 5 * CM)),
    ({"height": 3, "width": 0}, (400, 200), (6 * CM, 3 * CM)),
])
def test_write_pdf_image_pages(tmp_path, size, pixels, expected):
    image = office_docs.write_png(tmp_path / "photo.png", *pixels)
    path = tmp_path / "album.pdf"
    write(path, "write_pdf", pages=[{"image": str(image), **size}]).result
    width, height = expected
    assert_close(image_placements(path, 0)[0],
                 (width, height, (A4[0] - width) / 2, (A4[1] - height) / 2))


@pytest.mark.parametrize("pages", [None, [], "texte"])
def test_write_pdf_needs_pages(tmp_path, pages):
    members = {} if pages is None else {"pages": pages}
    assert write(tmp_path / "a.pdf", "write_pdf", **members).error == \
        "pages doit être une liste non vide (un texte ou une image par page)"


def test_write_pdf_missing_image_keeps_the_file(tmp_path):
    path = office_docs.pdf(tmp_path / "a.pdf", ["Un"])
    before = path.read_bytes()
    error = write(path, "write_pdf", pages=[{"image": str(tmp_path / "absent.png")}]).error
    assert "No such file or directory" in error
    assert path.read_bytes() == before


# --- merge_pdf ----------------------------------------------------------------------------

def test_merge_pdf_over_its_own_first_source(tmp_path):
    first = office_docs.pdf(tmp_path / "a.pdf", ["A1", "A2"])
    second = office_docs.pdf(tmp_path / "b.pdf", ["B1"])
    run = write(first, "merge_pdf", sources=[str(first), str(second), str(first)])
    assert run.result == f"PDF fusionné : {first} (3 fichier(s) source, 5 page(s) au total)"
    assert [page_text(first, i) for i in range(5)] == ["A1", "A2", "B1", "A1", "A2"]
    assert sorted(os.listdir(tmp_path)) == ["a.pdf", "b.pdf"], "no temporary file left"


@pytest.mark.parametrize("sources", [None, [], "a.pdf"])
def test_merge_pdf_needs_sources(tmp_path, sources):
    members = {} if sources is None else {"sources": sources}
    assert write(tmp_path / "m.pdf", "merge_pdf", **members).error == \
        "sources doit être une liste non vide de chemins de fichiers PDF"


def test_merge_pdf_failing_source_leaves_the_target(tmp_path):
    target = office_docs.pdf(tmp_path / "m.pdf", ["garde"])
    bad = tmp_path / "bad.pdf"
    bad.write_bytes(b"pas un pdf")
    assert write(target, "merge_pdf", sources=[str(target), str(bad)]).error
    assert page_text(target, 0) == "garde"


# --- insert_pdf_image ---------------------------------------------------------------------

@pytest.fixture
def stamp_setup(tmp_path):
    return (office_docs.pdf(tmp_path / "contrat.pdf", ["Un", "Deux", "Trois"]),
            office_docs.write_png(tmp_path / "tampon.png", 200, 100))


M = 1.5 * CM
W4, H4 = 4 * CM, 2 * CM


@pytest.mark.parametrize("members, page, place", [
    ({}, 3, (W4, H4, A4[0] - W4 - M, M)),
    ({"page": -3}, 1, (W4, H4, A4[0] - W4 - M, M)),
    ({"page": 2, "position": "top-left"}, 2, (W4, H4, M, A4[1] - H4 - M)),
    ({"position": "center"}, 3, (W4, H4, (A4[0] - W4) / 2, (A4[1] - H4) / 2)),
    ({"position": "center-right"}, 3, (W4, H4, A4[0] - W4 - M, (A4[1] - H4) / 2)),
    ({"position": "top-center"}, 3, (W4, H4, (A4[0] - W4) / 2, A4[1] - H4 - M)),
    ({"position": None}, 3, (W4, H4, A4[0] - W4 - M, M)),
    # x or y given: the position is not consulted; the other one takes its default
    ({"x": 2, "position": "bogus"}, 3, (W4, H4, 2 * CM, M)),
    ({"y": 0}, 3, (W4, H4, A4[0] - W4 - M, 0)),
    ({"x": 1, "y": 2, "width": 6}, 3, (6 * CM, 3 * CM, CM, 2 * CM)),
    ({"height": 1}, 3, (2 * CM, CM, A4[0] - 2 * CM - M, M)),
    ({"width": 2, "height": 2, "position": "bottom-left"}, 3, (2 * CM, 2 * CM, M, M)),
])
def test_insert_pdf_image_places_the_image(stamp_setup, members, page, place):
    path, image = stamp_setup
    run = write(path, "insert_pdf_image", image=str(image), **members)
    assert run.result == f"Image insérée : {path} (page {page}/3)"
    for index in range(3):
        placements = image_placements(path, index)
        if index == page - 1:
            assert len(placements) == 1
            if "width" in members and "height" in members:
                # both sizes given: drawn within the box with its proportions kept
                assert_close(placements[0][:1], place[:1])
            else:
                assert_close(placements[0], place)
        else:
            assert placements == []
        assert page_text(path, index) == ["Un", "Deux", "Trois"][index]


def test_insert_pdf_image_on_a_shifted_media_box(tmp_path, stamp_setup):
    path, image = stamp_setup
    from pypdf import PdfWriter
    writer = PdfWriter(clone_from=PdfReader(str(path)))
    for page in writer.pages:
        page.mediabox.lower_left = (100, 100)
        page.mediabox.upper_right = (100 + A4[0], 100 + A4[1])
    with open(path, "wb") as f:
        writer.write(f)
    write(path, "insert_pdf_image", image=str(image), position="bottom-left").result
    data = PdfReader(str(path)).pages[2].get_contents().get_data().decode("latin-1")
    assert re.search(r"1 0(?:\.0)? 0(?:\.0)? 1 100(?:\.0)? 100(?:\.0)? cm", data)


@pytest.mark.parametrize("members, error", [
    ({"page": 4}, "page 4 hors limites (ce PDF a 3 page(s))"),
    ({"page": 0}, "page 0 hors limites (ce PDF a 3 page(s))"),
    ({"page": -4}, "page -4 hors limites (ce PDF a 3 page(s))"),
    ({"page": True}, "page doit être un entier (1 = première page, -1 = dernière page)"),
    ({"page": 1.0}, "page doit être un entier (1 = première page, -1 = dernière page)"),
    ({"page": "2"}, "page doit être un entier (1 = première page, -1 = dernière page)"),
    ({"position": "middle"},
     "position inconnue : 'middle' (valeurs possibles : top-left, top-center, top-right, "
     "center-left, center, center-right, bottom-left, bottom-center, bottom-right)"),
    ({"image": ""}, "image doit être le chemin d'un fichier image (jpg/png)"),
    ({"image": None}, "image doit être le chemin d'un fichier image (jpg/png)"),
])
def test_insert_pdf_image_refusals_leave_the_file(stamp_setup, members, error):
    path, image = stamp_setup
    before = path.read_bytes()
    assert write(path, "insert_pdf_image", **{"image": str(image), **members}).error == error
    assert path.read_bytes() == before


@pytest.mark.parametrize("make", [
    lambda p: p / "absent.pdf",
    lambda p: office_docs.docx_file(p / "faux.pdf", ["Word"]),
])
def test_insert_pdf_image_needs_an_existing_pdf(tmp_path, stamp_setup, make):
    _, image = stamp_setup
    assert write(make(tmp_path), "insert_pdf_image", image=str(image)).error == \
        "insert_pdf_image nécessite un PDF déjà existant (utilise write_pdf pour en créer un)"


# --- replacing files ----------------------------------------------------------------------

def test_replaced_file_keeps_its_permissions_and_new_files_follow_the_umask(tmp_path):
    path = office_docs.pdf(tmp_path / "a.pdf", ["Un"])
    path.chmod(0o640)
    write(path, "write_pdf", pages=["Deux"]).result
    assert (path.stat().st_mode & 0o777) == 0o640
    fresh = tmp_path / "neuf.docx"
    write(fresh, "write_docx", paragraphs=["x"]).result
    mask = os.umask(0)
    os.umask(mask)
    assert (fresh.stat().st_mode & 0o777) == 0o666 & ~mask
    assert sorted(os.listdir(tmp_path)) == ["a.pdf", "neuf.docx"]


@pytest.mark.parametrize("failing", ["fsync", "replace"])
def test_interrupted_replacement_leaves_the_old_file_whole(office_module, module_folder, tmp_path,
                                                           monkeypatch, failing):
    path = tmp_path / "précieux.docx"
    path.write_bytes(b"ancien contenu")

    def fail(*args, **kwargs):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(office_module.os, failing, fail)
    with pytest.raises(OSError, match="No space left"):
        office_module.write_atomically(str(path), b"nouveau contenu" * 1000)
    assert path.read_bytes() == b"ancien contenu"
    assert os.listdir(tmp_path) == ["précieux.docx"]
