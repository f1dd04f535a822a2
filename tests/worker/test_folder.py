"""Every path of a request is reached from the project folder that the application pinned, one
name at a time, without following a link: a link met on the way (out of the folder), the folder
replaced by a link, or a pipe where a document should be is refused, and nothing outside the
folder is read or written."""

import os

import pytest

import office_docs
from conftest import folder_member, run_worker

OUTSIDE_TEXT = "texte du dossier d'à côté"
OUTSIDE_FOLDER = "Chemin hors du dossier de travail autorisé"


def _documents(directory, text):
    directory.mkdir()
    office_docs.docx_file(directory / "doc.docx", [text])
    office_docs.xlsx(directory / "budget.xlsx", {"Feuille": {"rows": [[text]]}})
    office_docs.pptx_file(directory / "slides.pptx", [(text, "")])
    office_docs.pdf(directory / "a.pdf", [text])
    office_docs.pdf(directory / "b.pdf", [text])
    office_docs.write_png(directory / "photo.png")


# (operation, the member attacked, the request's members): `at` gives the attacked path of a
# name, `ok` the path of a document left alone.
OPERATIONS = [
    ("read", "path", lambda at, ok: {"path": at("doc.docx")}),
    ("index_chunks", "path", lambda at, ok: {"path": at("budget.xlsx")}),
    ("write_cell", "path", lambda at, ok: {"path": at("budget.xlsx"), "cell": "A1", "value": 1}),
    ("write_docx", "path", lambda at, ok: {"path": at("doc.docx"), "paragraphs": ["neuf"]}),
    ("write_pptx", "path",
     lambda at, ok: {"path": at("slides.pptx"), "slides": [{"title": "t", "body": "b"}]}),
    ("write_pdf", "path", lambda at, ok: {"path": at("a.pdf"), "pages": ["neuf"]}),
    ("write_pdf", "pages.image",
     lambda at, ok: {"path": ok("a.pdf"), "pages": [{"image": at("photo.png")}]}),
    ("merge_pdf", "path", lambda at, ok: {"path": at("a.pdf"), "sources": [ok("b.pdf")]}),
    ("merge_pdf", "sources",
     lambda at, ok: {"path": ok("fusion.pdf"), "sources": [ok("b.pdf"), at("a.pdf")]}),
    ("insert_pdf_image", "path",
     lambda at, ok: {"path": at("a.pdf"), "image": ok("photo.png")}),
    ("insert_pdf_image", "image",
     lambda at, ok: {"path": ok("a.pdf"), "image": at("photo.png")}),
]


def _link_on_the_way(folder, outside, name):
    (folder / "sub").symlink_to(outside, target_is_directory=True)
    return folder / "sub" / name, OUTSIDE_FOLDER


def _link_at_the_end(folder, outside, name):
    (folder / name).unlink()
    (folder / name).symlink_to(outside / name)
    return folder / name, OUTSIDE_FOLDER


def _folder_swapped(folder, outside, name):
    folder.rename(folder.with_name("projet.ancien"))
    folder.symlink_to(outside, target_is_directory=True)
    return folder / name, (
        f"Dossier du projet refusé : « {folder} » n'est plus le dossier ouvert avec le projet "
        "(remplacé, déplacé ou relié ailleurs depuis) ; rien n'y est lu ni écrit : remets le "
        "dossier en place, puis rouvre le projet.")


def _pipe(folder, outside, name):
    (folder / name).unlink()
    os.mkfifo(folder / name)
    return folder / name, f"{folder / name} n'est pas un fichier ordinaire"


ATTACKS = {"link on the way": _link_on_the_way, "link at the end": _link_at_the_end,
           "folder swapped": _folder_swapped, "pipe": _pipe}


def _snapshot(directory):
    out = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            out[os.path.relpath(path, directory)] = (
                None if os.path.isdir(path) else open(path, "rb").read())
    return out


@pytest.mark.parametrize("attack", ATTACKS)
@pytest.mark.parametrize("operation, member, members", OPERATIONS,
                         ids=[f"{o}-{m}" for o, m, _ in OPERATIONS])
def test_paths_that_leave_the_folder_are_refused(tmp_path, operation, member, members, attack):
    folder = tmp_path / "projet"
    outside = tmp_path / "dehors"
    _documents(folder, "texte du projet")
    _documents(outside, OUTSIDE_TEXT)
    pinned = folder_member(folder)
    attacked = {}

    def at(name):
        if not attacked:
            attacked["path"], attacked["error"] = ATTACKS[attack](folder, outside, name)
        return str(attacked["path"])

    request = {"operation": operation, **members(at, lambda name: str(folder / name)),
               "folder": pinned}
    before = _snapshot(outside)
    run = run_worker(request, timeout=30)
    assert run.error == attacked["error"]
    assert OUTSIDE_TEXT not in run.stdout + run.stderr
    assert _snapshot(outside) == before, "something was written outside the folder"


def test_a_request_without_its_folder_is_refused(tmp_path):
    path = office_docs.docx_file(tmp_path / "doc.docx", ["texte"])
    for folder in (None, {"path": str(tmp_path)}, {"path": "relatif", "device": 1, "inode": 1}):
        request = {"operation": "read", "path": str(path), "folder": folder}
        assert run_worker(request).error == \
            "dossier du projet absent ou illisible dans la requête bureautique"


def test_a_path_beside_the_folder_is_refused(tmp_path):
    folder = tmp_path / "projet"
    folder.mkdir()
    beside = office_docs.docx_file(tmp_path / "projet-voisin.docx", [OUTSIDE_TEXT])
    run = run_worker({"operation": "read", "path": str(beside), "folder": folder_member(folder)})
    assert run.error == OUTSIDE_FOLDER
