"""The frame: one JSON request in, one JSON line out, exit codes, refusals before dispatch."""

import os

import pytest

import office_docs
from conftest import run_worker

IWORK = ("écriture des fichiers iWork (.pages/.numbers/.key) non prise en charge : aucun outil "
         "ne sait réécrire ce format de façon fiable. Utilise plutôt .docx/.xlsx/.pptx — Pages, "
         "Numbers et Keynote les ouvrent et les enregistrent nativement — ou demande à la "
         "personne d'exporter le fichier existant dans ce format avant de le modifier.")
OPENDOCUMENT = ("écriture des fichiers OpenDocument (.odt/.ods/.odp) non prise en charge : "
                "utilise plutôt .docx/.xlsx/.pptx — LibreOffice et OpenOffice les ouvrent et les "
                "enregistrent nativement — ou demande à la personne d'exporter le fichier "
                "existant dans ce format avant de le modifier.")


def test_success_reply_is_one_unescaped_utf8_line_and_exit_zero(tmp_path):
    path = office_docs.docx_file(tmp_path / "lettre.docx", ["Été « déjà » — ’ 漢字"])
    run = run_worker({"operation": "read", "path": str(path)})
    assert run.code == 0
    assert run.stdout == '{"ok": true, "result": "Été « déjà » — ’ 漢字"}\n'


def test_exchange_is_utf8_whatever_the_locale(tmp_path, env):
    # The application sets these, but the worker must not depend on them.
    for name in ("PYTHONUTF8", "PYTHONIOENCODING"):
        env.pop(name, None)
    env.update(LANG="C", LC_ALL="C")
    name = "Dossier é/Ça.docx"
    (tmp_path / "Dossier é").mkdir()
    path = office_docs.docx_file(tmp_path / name, ["Noël"])
    run = run_worker({"operation": "read", "path": str(path)}, env=env)
    assert run.result == "Noël"


@pytest.mark.parametrize("request_text, error", [
    ("", "requête bureautique illisible : Expecting value: line 1 column 1 (char 0)"),
    ("{\"path\": ", "requête bureautique illisible : Expecting value: line 1 column 10 (char 9)"),
    ("[1, 2]", "requête bureautique illisible : un objet JSON est attendu"),
    ('{"operation": "read"}', "path doit être une chaîne non vide"),
    ('{"operation": "read", "path": "   "}', "path doit être une chaîne non vide"),
    ('{"operation": "read", "path": 12}', "path doit être une chaîne non vide"),
])
def test_unusable_requests_fail_with_exit_one(request_text, error):
    run = run_worker(request_text)
    assert run.error == error


def test_request_that_is_not_utf8_fails_cleanly():
    run = run_worker(b'{"path": "\xff\xfe"}')
    assert "utf-8" in run.error


@pytest.mark.parametrize("name, operation, error", [
    # The format refusals come before the test of the operation's name.
    ("plan.key", "write_docx", IWORK),
    ("plan.PAGES", "frobnicate", IWORK),
    ("plan.numbers", None, IWORK),
    ("plan.odt", "write_docx", OPENDOCUMENT),
    ("plan.ODS", "write_cell", OPENDOCUMENT),
    ("plan.odp", None, OPENDOCUMENT),
    ("plan.docx", "frobnicate", "operation bureautique inconnue"),
    ("plan.docx", None, "operation bureautique inconnue"),
    ("plan.docx", ["read"], "operation bureautique inconnue"),
    ("plan.docx", "READ", "operation bureautique inconnue"),
])
def test_refusals_before_dispatch(tmp_path, name, operation, error):
    request = {"path": str(tmp_path / name)}
    if operation is not None:
        request["operation"] = operation
    assert run_worker(request).error == error


def test_read_of_an_iwork_suffix_is_not_refused_as_a_write(tmp_path):
    # Reading goes on to the reader (here: nothing at the path is not an iWork document).
    run = run_worker({"operation": "read", "path": str(tmp_path / "absent.key")})
    assert run.error == "format bureautique non reconnu"


@pytest.mark.parametrize("name, expected", [
    ("absent.docx", "No such file or directory"),
    ("absent.pdf", "No such file or directory"),
    ("absent.xlsm", "No such file or directory"),
    # Only content tells a workbook: a missing .xlsx or .txt has no reader.
    ("absent.xlsx", "format bureautique non reconnu"),
    ("absent.txt", "format bureautique non reconnu"),
])
def test_missing_file_reaches_its_reader_and_fails_with_its_message(tmp_path, name, expected):
    run = run_worker({"operation": "read", "path": str(tmp_path / name)})
    assert expected in run.error


def test_directory_fails_with_the_system_message(tmp_path):
    run = run_worker({"operation": "read", "path": str(tmp_path)})
    assert "Is a directory" in run.error


def test_pipe_is_refused_instead_of_waited_on(tmp_path):
    path = tmp_path / "tube.pdf"
    os.mkfifo(path)
    run = run_worker({"operation": "read", "path": str(path)}, timeout=20)
    assert run.error == f"{path} n'est pas un fichier ordinaire"


def test_library_chatter_never_reaches_the_reply_stream(tmp_path):
    # xlrd reports oddities of older workbooks on its log stream (standard output by
    # default); standard output carries the one reply line only (checked by run_worker).
    path = office_docs.xls(tmp_path / "ancien.xls", {"Feuille": ([["a", 1]], False)})
    path.write_bytes(path.read_bytes() + b"\0" * 1000)  # not a whole number of sectors
    run = run_worker({"operation": "read", "path": str(path)})
    assert run.result == "Feuille « Feuille » :\na | 1.0"
    assert "WARNING *** file size" in run.stderr
