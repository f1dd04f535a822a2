"""Older, OpenDocument and iWork documents go through a converter before they are read.

The converters are stand-ins put first in PATH: they record their arguments and play one
outcome. One test goes through the real LibreOffice, which scripts/setup installs."""

import os
import shutil
import subprocess
import sys
import time
import urllib.parse

import pytest

import office_docs
from conftest import fake_tool, run_worker

OLE = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"\0" * 504
ODT = {"mimetype": "application/vnd.oasis.opendocument.text", "content.xml": "<x/>"}
ODP = {"mimetype": "application/vnd.oasis.opendocument.presentation", "content.xml": "<x/>"}
ODS = {"mimetype": "application/vnd.oasis.opendocument.spreadsheet", "content.xml": "<x/>"}
IWORK = {"Index/Document.iwa": b"\0"}

# Plays LibreOffice: records its arguments, then writes $CONVERTED to OUTDIR/STEM.EXT. A
# profile given first (-env:UserInstallation=URI) is made, as LibreOffice does.
SOFFICE = r'''
printf '%s\n' "$@" > "$ARGS_FILE"
case "$1" in
  -env:UserInstallation=file://*) mkdir -p "${1#-env:UserInstallation=file://}/user"; shift ;;
esac
ext="$3"; outdir="$5"; src="$6"
base="$(basename "$src")"; stem="${base%.*}"
case "$MODE" in
  ok) cp "$CONVERTED" "$outdir/$stem.$ext" ;;
  fail) echo "  Error: source file could not be loaded  " >&2; exit 1 ;;
  silent-fail) exit 77 ;;
  no-output) exit 0 ;;
esac
'''

TEXTUTIL = r'''
printf '%s\n' "$@" > "$ARGS_FILE"
[ "$MODE" = ok ] && cp "$CONVERTED" "$4"
[ "$MODE" = ok ]
'''


@pytest.fixture
def tools(tmp_path, env):
    """Returns (bin directory, environment): PATH holds only that directory."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    env["PATH"] = str(bin_dir)
    env["ARGS_FILE"] = str(tmp_path / "args.txt")
    env["MODE"] = "ok"
    return bin_dir, env


def _document(tmp_path, name, content):
    path = tmp_path / "docs" / name
    path.parent.mkdir(exist_ok=True)
    if isinstance(content, dict):
        office_docs.zip_file(path, content)
    else:
        path.write_bytes(content)
    return path


def _converted(tmp_path, target):
    out = tmp_path / f"converted.{target}"
    if target == "docx":
        office_docs.docx_file(out, ["Texte converti"])
    elif target == "pptx":
        office_docs.pptx_file(out, [("Diapo convertie", "")])
    else:
        office_docs.xlsx(out, {"Feuille1": {"rows": [["converti", 1]]}})
    return out


@pytest.mark.parametrize("name, content, target, text", [
    ("lettre.doc", OLE, "docx", "Texte converti"),
    ("lettre.v2.odt", ODT, "docx", "Texte converti"),
    ("lettre.pages", IWORK, "docx", "Texte converti"),
    ("lettre.docx", OLE, "docx", "Texte converti"),   # an older document under a new name
    ("exposé.ppt", OLE, "pptx", "Diapositive 1:\nDiapo convertie"),
    ("exposé.odp", ODP, "pptx", "Diapositive 1:\nDiapo convertie"),
    ("exposé.key", IWORK, "pptx", "Diapositive 1:\nDiapo convertie"),
    ("calcul.ods", ODS, "xlsx", "Feuille « Feuille1 » :\nconverti | 1"),
    ("calcul.numbers", IWORK, "xlsx", "Feuille « Feuille1 » :\nconverti | 1"),
])
@pytest.mark.parametrize("program", ["libreoffice", "soffice"])
def test_conversion_through_libreoffice(tmp_path, tools, name, content, target, text, program):
    bin_dir, env = tools
    fake_tool(bin_dir, program, SOFFICE)
    env["CONVERTED"] = str(_converted(tmp_path, target))
    path = _document(tmp_path, name, content)
    assert run_worker({"operation": "read", "path": str(path)}, env=env).result == text
    args = (tmp_path / "args.txt").read_text().split("\n")[:-1]
    assert args[0].startswith("-env:UserInstallation=file://")
    assert args[1:5] == ["--headless", "--convert-to", target, "--outdir"]
    # The converter opens what it is given by path, following links: it gets a private copy
    # of the document under its own name.
    assert len(args) == 7 and os.path.basename(args[6]) == name
    assert not args[6].startswith(str(tmp_path)) and not os.path.exists(args[6])
    assert os.path.basename(args[5]).startswith("agent-office-")
    assert not os.path.exists(args[5]), "temporary directory left behind"
    assert sorted(os.listdir(path.parent)) == [name], "nothing is written next to the document"


def test_each_conversion_has_a_libreoffice_profile_of_its_own(tmp_path, tools):
    # The user's own profile is locked while the user's LibreOffice is open, and two
    # conversions at once would lock each other out: each run gets a fresh one, removed after.
    bin_dir, env = tools
    fake_tool(bin_dir, "soffice", SOFFICE)
    env["CONVERTED"] = str(_converted(tmp_path, "docx"))
    profiles = []
    for name in ("un.doc", "deux.odt"):
        path = _document(tmp_path, name, OLE if name.endswith(".doc") else ODT)
        assert run_worker({"operation": "read", "path": str(path)}, env=env).result == \
            "Texte converti"
        args = (tmp_path / "args.txt").read_text().split("\n")[:-1]
        option, outdir = args[0], args[5]
        assert option.startswith("-env:UserInstallation=file:///")
        profile = urllib.parse.unquote(urllib.parse.urlsplit(
            option[len("-env:UserInstallation="):]).path)
        assert os.path.dirname(profile) == outdir, "the profile lives in the run's folder"
        assert not os.path.exists(profile), "profile left behind"
        profiles.append(profile)
    assert profiles[0] != profiles[1]


def test_a_profile_path_with_odd_characters_is_a_valid_file_uri(office_module, tmp_path):
    folder = tmp_path / "dossier à 100% #1"
    uri = office_module._libreoffice_profile_uri(str(folder))
    assert uri.startswith("file:///") and " " not in uri and "#" not in uri
    assert urllib.parse.unquote(urllib.parse.urlsplit(uri).path) == str(folder)


def test_converters_stay_in_the_workers_session_in_a_group_of_their_own(office_module, tmp_path):
    # The application stops a worker with everything of its session; the worker's own time-out
    # stops a converter with its group.
    done = office_module._run_captured(
        [sys.executable, "-c", "import os; print(os.getpid(), os.getsid(0), os.getpgid(0))"],
        timeout=30)
    pid, sid, pgid = (int(x) for x in done.stdout.split())
    assert sid == os.getsid(0)
    assert pgid == pid != os.getpgid(0)


def test_conversion_feeds_passages_too(tmp_path, tools):
    bin_dir, env = tools
    fake_tool(bin_dir, "soffice", SOFFICE)
    env["CONVERTED"] = str(_converted(tmp_path, "docx"))
    path = _document(tmp_path, "lettre.odt", ODT)
    run = run_worker({"operation": "index_chunks", "path": str(path)}, env=env)
    assert run.result == [{"unit": "paragraphs", "label": "paragraphes 1-1",
                           "text": "Texte converti"}]


@pytest.mark.parametrize("mode, error", [
    ("fail", "Error: source file could not be loaded"),
    ("silent-fail", "conversion LibreOffice échouée"),
    ("no-output", "LibreOffice n’a pas produit le fichier converti"),
])
def test_libreoffice_failures(tmp_path, tools, mode, error):
    bin_dir, env = tools
    fake_tool(bin_dir, "soffice", SOFFICE)
    env["MODE"] = mode
    path = _document(tmp_path, "lettre.doc", OLE)
    assert run_worker({"operation": "read", "path": str(path)}, env=env).error == error


@pytest.mark.parametrize("name, content", [
    ("notes.odt", ODT), ("notes.doc", OLE), ("notes.ppt", OLE), ("notes.ods", ODS),
    ("notes.odp", ODP), ("notes.pages", IWORK), ("notes.numbers", IWORK), ("notes.key", IWORK),
])
def test_without_any_converter(tmp_path, tools, name, content):
    _, env = tools
    path = _document(tmp_path, name, content)
    assert run_worker({"operation": "read", "path": str(path)}, env=env).error == \
        "format ancien détecté ; installe LibreOffice pour convertir ce fichier"


@pytest.mark.parametrize("mode, outcome", [("ok", "Texte converti"), ("fail", None)])
def test_textutil_stands_in_for_word_documents_only(tmp_path, tools, mode, outcome):
    bin_dir, env = tools
    fake_tool(bin_dir, "textutil", TEXTUTIL)
    env["MODE"] = mode
    env["CONVERTED"] = str(_converted(tmp_path, "docx"))
    doc = _document(tmp_path, "notes.doc", OLE)
    run = run_worker({"operation": "read", "path": str(doc)}, env=env)
    if outcome is None:
        assert run.error == "format ancien détecté ; installe LibreOffice pour convertir ce fichier"
    else:
        assert run.result == outcome
    args = (tmp_path / "args.txt").read_text().split("\n")[:-1]
    assert args[:3] == ["-convert", "docx", "-output"] and len(args) == 5
    assert os.path.basename(args[4]) == "notes.doc" and not args[4].startswith(str(tmp_path))
    assert args[3].endswith("/notes.docx")
    (tmp_path / "args.txt").unlink()
    ppt = _document(tmp_path, "exposé.ppt", OLE)
    assert run_worker({"operation": "read", "path": str(ppt)}, env=env).error == \
        "format ancien détecté ; installe LibreOffice pour convertir ce fichier"
    assert not (tmp_path / "args.txt").exists()


def test_converter_output_is_held_to_the_archive_bounds(tmp_path, tools, office_module):
    bin_dir, env = tools
    fake_tool(bin_dir, "soffice", SOFFICE)
    bomb = tmp_path / "bombe.docx"
    import zipfile
    with zipfile.ZipFile(bomb, "w", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("word/document.xml", "w", force_zip64=True) as member:
            for _ in range(110):
                member.write(b"\0" * (1 << 20))
    env["CONVERTED"] = str(bomb)
    path = _document(tmp_path, "lettre.doc", OLE)
    assert run_worker({"operation": "read", "path": str(path)}, env=env).error.startswith(
        "document refusé : taux de compression anormal")


def test_timed_out_converter_is_killed_with_its_children(office_module, tmp_path):
    # A converter that starts a helper of its own: the helper keeps the pipes open, so
    # killing the converter alone would leave the worker waiting for the end of its output.
    script = fake_tool(tmp_path, "slow", "sleep 30 & sleep 30\n")
    started = time.monotonic()
    with pytest.raises(subprocess.TimeoutExpired) as caught:
        office_module._run_captured([str(script)], timeout=0.5)
    assert time.monotonic() - started < 10
    assert "timed out after 0.5 seconds" in str(caught.value)


def test_native_export_script_quotes_the_paths(office_module):
    source = '/tmp/a "b" \\ c.pages'
    script = office_module._native_export_script(source, "/tmp/out.docx", "Pages",
                                                 "Microsoft Word")
    assert script.split("\n") == [
        'set sourceFile to POSIX file "/tmp/a \\"b\\" \\\\ c.pages"',
        'set targetFile to POSIX file "/tmp/out.docx"',
        'tell application "Pages"',
        "set theDoc to open sourceFile",
        "export theDoc to targetFile as Microsoft Word",
        "close theDoc saving no",
        "end tell",
    ]


@pytest.mark.skipif(sys.platform == "darwin", reason="the Apple applications may be there")
def test_native_export_gives_nothing_here(office_module, tmp_path):
    path = _document(tmp_path, "a.pages", IWORK)
    assert office_module.convert_iwork_with_native_app(str(path), "pages") is None


def test_real_libreoffice_round_trip(tmp_path, env):
    exe = shutil.which("libreoffice", path=env["PATH"]) or shutil.which("soffice", path=env["PATH"])
    assert exe, "LibreOffice is not installed: scripts/setup installs it for the tests"
    source = office_docs.docx_file(tmp_path / "source.docx", ["Bonjour LibreOffice"])
    # A profile of its own: the user's is locked while the user's LibreOffice is open.
    profile = (tmp_path / "profile").as_uri()
    subprocess.run([exe, f"-env:UserInstallation={profile}", "--headless", "--convert-to", "odt",
                    "--outdir", str(tmp_path), str(source)],
                   check=True, capture_output=True, timeout=120)
    run = run_worker({"operation": "read", "path": str(tmp_path / "source.odt")}, env=env)
    assert run.result == "Bonjour LibreOffice"
