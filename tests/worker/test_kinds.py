"""Kinds are told by content; the suffix only names the iWork kinds."""

import zipfile

import pytest

import office_docs
from conftest import run_worker

OLE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 504


def _odf(mimetype):
    return {"mimetype": mimetype, "content.xml": "<office:document-content/>"}


IWORK = {"Index/Document.iwa": b"\0", "Metadata/Properties.plist": b""}


@pytest.mark.parametrize("name, content, kind", [
    ("a.bin", {"xl/workbook.xml": "<w/>", "[Content_Types].xml": "<t/>"}, "xlsx"),
    ("a.bin", {"word/document.xml": "<w/>"}, "docx"),
    ("a.bin", {"ppt/presentation.xml": "<p/>"}, "pptx"),
    # workbook wins over the other two markers
    ("a.bin", {"word/document.xml": "<w/>", "xl/workbook.xml": "<w/>"}, "xlsx"),
    ("a.bin", _odf("application/vnd.oasis.opendocument.text"), "odt"),
    ("a.bin", _odf("  application/vnd.oasis.opendocument.spreadsheet\n"), "ods"),
    ("a.bin", _odf(b"application/vnd.oasis.opendocument.presentation\xff"), "odp"),
    ("a.bin", _odf("application/epub+zip"), "unknown"),
    ("a.numbers", IWORK, "numbers"),
    ("a.KEY", IWORK, "keynote"),
    ("a.pages", IWORK, "pages"),
    ("a.zip", IWORK, "pages"),
    ("a.zip", {"readme.txt": "x"}, "unknown"),
    ("a.xls", OLE, "ole"),
    ("a.txt", b"%PDF-1.7\n", "pdf"),
    ("a.pdf", b" %PDF-1.7\n", "unknown"),
    ("a.docx", b"", "unknown"),
    ("a.docx", b"PK\x05\x06" + b"\0" * 18, "unknown"),  # an empty ZIP has no local header
])
def test_detect(office_module, module_folder, tmp_path, name, content, kind):
    path = tmp_path / name
    if isinstance(content, dict):
        office_docs.zip_file(path, content)
    else:
        path.write_bytes(content)
    assert office_module.detect(str(path)) == kind


def test_damaged_zip_fails_with_the_library_message(tmp_path):
    path = tmp_path / "cassé.docx"
    path.write_bytes(b"PK\x03\x04" + b"\x01" * 200)
    assert run_worker({"operation": "read", "path": str(path)}).error == "File is not a zip file"


@pytest.mark.parametrize("name", ["rapport.pdf", "rapport.xlsx", "rapport"])
def test_word_document_under_another_name_is_read_as_word(tmp_path, name):
    path = office_docs.docx_file(tmp_path / name, ["Un rapport", "en deux lignes"])
    assert run_worker({"operation": "read", "path": str(path)}).result == "Un rapport\nen deux lignes"


def test_pdf_under_a_text_name_is_read_as_pdf(tmp_path):
    path = office_docs.pdf(tmp_path / "notes.txt", ["Bonjour"])
    assert run_worker({"operation": "read", "path": str(path)}).result == "Page 1 :\nBonjour"


def test_inflating_archive_is_refused_before_a_library_reads_it(tmp_path):
    # 150 MiB of zeros deflate to a few hundred KiB: a member far too compressible to be a
    # document part, refused from the archive's directory before anything is inflated.
    path = tmp_path / "bombe.docx"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("[Content_Types].xml", "<t/>")
        with archive.open("word/document.xml", "w", force_zip64=True) as member:
            chunk = b"\0" * (1 << 20)
            for _ in range(150):
                member.write(chunk)
    error = run_worker({"operation": "read", "path": str(path)}).error
    assert error.startswith("document refusé : taux de compression anormal ('word/document.xml'")


class _Info:
    def __init__(self, size, compressed, name="x.xml"):
        self.file_size, self.compress_size, self.filename = size, compressed, name


MIB = 1024 * 1024


@pytest.mark.parametrize("infos, refused", [
    ([_Info(90 * MIB, 10_000)], None),                         # small enough, any ratio
    ([_Info(300 * MIB, 200 * MIB)], None),                     # big but not compressible
    ([_Info(101 * MIB, 101 * MIB // 250)], "taux de compression anormal"),
    ([_Info(600 * MIB, 590 * MIB), _Info(600 * MIB, 590 * MIB)], "1200 Mio une fois décompressé"),
    ([_Info(1, 1)] * 100_001, "archive de 100001 éléments"),
])
def test_archive_bounds(office_module, infos, refused):
    if refused is None:
        office_module._check_archive_bounds(infos)
    else:
        with pytest.raises(office_module.OfficeError, match=refused):
            office_module._check_archive_bounds(infos)
