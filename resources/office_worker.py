#!/usr/bin/env python3
"""Office worker of telva-desk.

The application runs this program once per request. It reads one JSON object on standard
input, performs one operation on one document and prints one JSON reply on one line of standard
output: {"ok": true, "result": ...} or {"ok": false, "error": "..."}. Progress goes to standard
error as lines that begin with "PROGRESS "; every standard-error line keeps the application's
idle timer alive.

Operations: "read" (plain text for the assistant), "index_chunks" (passages for the project
index), "write_cell", "write_docx", "write_pptx", "write_pdf", "merge_pdf", "insert_pdf_image".

The paths received have been confined to the project folder by the application, which sends the
folder too: its canonical path and the device and inode of the directory it pinned. The worker
finds that directory again from the root without following a link and checks that it is the
same one, then reaches every file of the request from it, one name at a time, never following a
link: a link put on the way since the application looked (out of the folder or not), or a
folder replaced, is refused, and nothing outside the folder is read or written. Only regular
files are read (a pipe would block the worker). Converters, which open what they are given by
path, get a private copy of the document.

Documents are hostile input all the same: archives are checked before a library inflates them,
XML is parsed without external entities (the libraries' own parsers), images are read from the
given files only, and converters get argument lists, never a shell string.

The document libraries are imported where they are needed, so that a missing one fails only
the operations that use it, with Python's own message. So are the standard modules that only
some operations use (conversions, archives, OCR calls, writing): the program starts once per
request, and cutting a plain-text file needs none of them.
"""

import _thread
import contextlib
import errno
import functools
import io
import json
import os
import re
import stat
import sys

PROGRESS_PREFIX = "PROGRESS "
OCR_CONCURRENCY_DEFAULT = 4
OCR_CONCURRENCY_MIN = 1
OCR_CONCURRENCY_MAX = 16
OSASCRIPT_TIMEOUT_S = 60
CONVERSION_TIMEOUT_S = 50
OCR_TIMEOUT_S = 150
OCR_REPLY_MAX_BYTES = 32 * 1024 * 1024

WORD_CHUNK_PARAGRAPHS = 40
TEXT_CHUNK_LINES = 60
TEXT_SUFFIXES = (
    ".txt", ".md", ".markdown", ".csv", ".tsv", ".rst", ".log", ".json", ".xml", ".yaml",
    ".yml", ".srt", ".vtt",
)

# Limits on what an archive may inflate to before a library reads it whole into memory.
ZIP_MAX_TOTAL_BYTES = 1024 * 1024 * 1024
ZIP_MAX_MEMBERS = 100_000
ZIP_SUSPECT_MEMBER_BYTES = 100 * 1024 * 1024
ZIP_SUSPECT_RATIO = 200
# Cells of the used ranges of the sheets read from one workbook (rows x columns).
SHEET_MAX_CELLS = 20_000_000

CM = 72.0 / 2.54
A4_WIDTH = 595.2755905511812
A4_HEIGHT = 841.8897637795277
PAGE_MARGIN = 2 * CM
TEXT_FONT = "Helvetica"
TEXT_FONT_SIZE = 11
TEXT_LEADING = 14
TEXT_WRAP_CHARS = 95
STAMP_MARGIN = 1.5 * CM
STAMP_DEFAULT_WIDTH = 4 * CM
STAMP_POSITIONS = (
    "top-left", "top-center", "top-right",
    "center-left", "center", "center-right",
    "bottom-left", "bottom-center", "bottom-right",
)

ERR_UNKNOWN_FORMAT = "format bureautique non reconnu"
ERR_UNKNOWN_OPERATION = "operation bureautique inconnue"
ERR_IWORK_WRITE = (
    "écriture des fichiers iWork (.pages/.numbers/.key) non prise en charge : aucun outil ne "
    "sait réécrire ce format de façon fiable. Utilise plutôt .docx/.xlsx/.pptx — Pages, Numbers "
    "et Keynote les ouvrent et les enregistrent nativement — ou demande à la personne "
    "d'exporter le fichier existant dans ce format avant de le modifier."
)
ERR_OPENDOCUMENT_WRITE = (
    "écriture des fichiers OpenDocument (.odt/.ods/.odp) non prise en charge : utilise plutôt "
    ".docx/.xlsx/.pptx — LibreOffice et OpenOffice les ouvrent et les enregistrent nativement "
    "— ou demande à la personne d'exporter le fichier existant dans ce format avant de le "
    "modifier."
)
ERR_NEED_LIBREOFFICE = "format ancien détecté ; installe LibreOffice pour convertir ce fichier"
ERR_LIBREOFFICE_FAILED = "conversion LibreOffice échouée"
ERR_LIBREOFFICE_NO_OUTPUT = "LibreOffice n’a pas produit le fichier converti"
ERR_BAD_PATH = "path doit être une chaîne non vide"
ERR_XLS_WRITE = "écriture des anciens .xls non prise en charge sans conversion LibreOffice"
ERR_CELL = "cell doit être une référence Excel, par exemple B4"
ERR_PAGES = "pages doit être une liste non vide (un texte ou une image par page)"
ERR_SOURCES = "sources doit être une liste non vide de chemins de fichiers PDF"
ERR_STAMP_NEEDS_PDF = (
    "insert_pdf_image nécessite un PDF déjà existant (utilise write_pdf pour en créer un)"
)
ERR_STAMP_IMAGE = "image doit être le chemin d'un fichier image (jpg/png)"
ERR_STAMP_PAGE = "page doit être un entier (1 = première page, -1 = dernière page)"

SCANNED_PAGE_OCR_TEXT = (
    "Page {} (texte obtenu par OCR — vérifie les éventuelles erreurs de reconnaissance) :"
)
SCANNED_PAGE_NO_TEXT = "Page {} : (page image/scan, aucun texte reconnu par l'OCR)"
SCANNED_PAGE_NO_OCR = (
    "Page {} : (aucun texte extractible — page image/scan ? connexion à la plateforme "
    "requise pour l'OCR)"
)
ERR_SCANNED_NO_OCR = (
    "PDF scanné ({} page(s) en image, sans texte) : la reconnaissance de texte nécessite "
    "d'être connecté à la plateforme"
)
ERR_SCANNED_OCR_FAILED = (
    "PDF scanné ({} page(s) en image) : la reconnaissance de texte a échoué (plateforme "
    "injoignable ou service OCR indisponible)"
)

ERR_OUTSIDE_FOLDER = "Chemin hors du dossier de travail autorisé"
ERR_BAD_FOLDER = "dossier du projet absent ou illisible dans la requête bureautique"

# The request of this run, read once by main(), and its project folder, found again by run().
REQUEST = {}
FOLDER = None


class OfficeError(Exception):
    """A failure whose message is the French text given to the user."""


# --- Progress -----------------------------------------------------------------------------

def progress(message):
    """One progress line on standard error, flushed at once; a failed write is ignored."""
    try:
        stream = sys.__stderr__ or sys.stderr
        stream.write(PROGRESS_PREFIX + str(message).replace("\n", " ") + "\n")
        stream.flush()
    except Exception:
        pass


# --- The project folder -------------------------------------------------------------------

def folder_replaced_text(folder):
    return (f"Dossier du projet refusé : « {folder} » n'est plus le dossier ouvert avec le projet "
            "(remplacé, déplacé ou relié ailleurs depuis) ; rien n'y est lu ni écrit : remets le "
            "dossier en place, puis rouvre le projet.")


def folder_gone_text(folder):
    return (f"Dossier du projet introuvable : « {folder} » n'existe plus à cet emplacement ; rien "
            "n'y est lu ni écrit : remets le dossier en place, puis rouvre le projet.")


# A directory on the way, reached without following a link (a link answers ENOTDIR or ELOOP).
_DIR_FLAGS = (getattr(os, "O_PATH", os.O_RDONLY) | os.O_DIRECTORY | os.O_NOFOLLOW
              | os.O_CLOEXEC)


def _names(path):
    """The names of an absolute path; "." and ".." never occur in a resolved one."""
    if not isinstance(path, str) or not path.startswith("/") or "\0" in path:
        return None
    names = [n for n in path.split("/") if n]
    if any(n in (".", "..") for n in names):
        return None
    return names


def _is_link(directory, name):
    try:
        return stat.S_ISLNK(os.stat(name, dir_fd=directory, follow_symlinks=False).st_mode)
    except OSError:
        return False


class Folder:
    """The project folder of the request, held open for the whole run."""

    def __init__(self, member):
        if (not isinstance(member, dict) or _names(member.get("path")) is None
                or any(not isinstance(member.get(k), int) or isinstance(member.get(k), bool)
                       for k in ("device", "inode"))):
            raise OfficeError(ERR_BAD_FOLDER)
        self.path = member["path"]
        self.names = _names(self.path)
        self.fd = self._find(member["device"], member["inode"])

    def _find(self, device, inode):
        fd = os.open("/", _DIR_FLAGS)
        try:
            for name in self.names:
                try:
                    step = os.open(name, _DIR_FLAGS, dir_fd=fd)
                except FileNotFoundError:
                    raise OfficeError(folder_gone_text(self.path)) from None
                except OSError as exc:
                    if exc.errno in (errno.ENOTDIR, errno.ELOOP):
                        raise OfficeError(folder_replaced_text(self.path)) from None
                    raise
                os.close(fd)
                fd = step
            st = os.fstat(fd)
            if inode == 0 or (st.st_dev, st.st_ino) != (device, inode):
                raise OfficeError(folder_replaced_text(self.path))
            return fd
        except BaseException:
            os.close(fd)
            raise

    def close(self):
        with contextlib.suppress(OSError):
            os.close(self.fd)

    def _below(self, path):
        """The names of a path of the request below the folder; a path elsewhere is refused."""
        names = _names(path)
        if names is None or names[:len(self.names)] != self.names:
            raise OfficeError(ERR_OUTSIDE_FOLDER)
        return names[len(self.names):]

    def parent(self, path):
        """(descriptor of the directory holding the path's last name, that name), walked from
        the folder without following a link; the caller closes the descriptor. The folder
        itself has no parent here: None for the name."""
        names = self._below(path)
        fd = os.dup(self.fd)
        try:
            for name in names[:-1]:
                try:
                    step = os.open(name, _DIR_FLAGS, dir_fd=fd)
                except OSError as exc:
                    if exc.errno in (errno.ENOTDIR, errno.ELOOP) and _is_link(fd, name):
                        raise OfficeError(ERR_OUTSIDE_FOLDER) from None
                    raise
                os.close(fd)
                fd = step
        except BaseException:
            os.close(fd)
            raise
        return fd, (names[-1] if names else None)

    def _checked(self, directory, name, path):
        """The metadata of the entry itself: a link is refused, and so is anything but a
        regular file or a directory (a pipe or a device would block the read or never end)."""
        st = os.stat(name, dir_fd=directory, follow_symlinks=False)
        if stat.S_ISLNK(st.st_mode):
            raise OfficeError(ERR_OUTSIDE_FOLDER)
        if stat.S_ISDIR(st.st_mode):
            raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
        if not stat.S_ISREG(st.st_mode):
            raise OfficeError(f"{path} n'est pas un fichier ordinaire")
        return st

    def exists(self, path):
        directory, name = self.parent(path)
        try:
            if name is None:
                return True
            os.stat(name, dir_fd=directory, follow_symlinks=False)
            return True
        except FileNotFoundError:
            return False
        finally:
            os.close(directory)

    def open(self, path):
        """The regular file at path, open for reading (binary)."""
        directory, name = self.parent(path)
        try:
            if name is None:
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
            self._checked(directory, name, path)
            try:
                fd = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY
                             | os.O_CLOEXEC, dir_fd=directory)
            except OSError as exc:
                if exc.errno == errno.ELOOP:
                    raise OfficeError(ERR_OUTSIDE_FOLDER) from None
                raise
        finally:
            os.close(directory)
        try:
            # What was looked at above may have been replaced in between.
            st = os.fstat(fd)
            if stat.S_ISDIR(st.st_mode):
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
            if not stat.S_ISREG(st.st_mode):
                raise OfficeError(f"{path} n'est pas un fichier ordinaire")
            return os.fdopen(fd, "rb")
        except BaseException:
            os.close(fd)
            raise

    def read(self, path):
        with self.open(path) as f:
            return f.read()

    def replace(self, path, data):
        """Replaces the regular file at path with data so that a crash leaves either the old
        file or the new one, never a half-written one: a new file written beside it, flushed,
        then renamed over it with the old one's permissions. The rename replaces a name of the
        directory reached, so a link put in its place since is refused, never followed."""
        import secrets
        directory, name = self.parent(path)
        try:
            if name is None:
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
            try:
                mode = stat.S_IMODE(self._checked(directory, name, path).st_mode)
            except FileNotFoundError:
                mode = 0o666 & ~_current_umask()
            tmp = f".{name[:100]}.{secrets.token_hex(6)}.tmp"
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW
                         | os.O_CLOEXEC, 0o600, dir_fd=directory)
            try:
                with os.fdopen(fd, "wb") as f:
                    f.write(data)
                    f.flush()
                    os.fsync(f.fileno())
                    os.fchmod(f.fileno(), mode)
                os.replace(tmp, name, src_dir_fd=directory, dst_dir_fd=directory)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.unlink(tmp, dir_fd=directory)
                raise
            with contextlib.suppress(OSError):
                synced = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC,
                                 dir_fd=directory)
                try:
                    os.fsync(synced)
                finally:
                    os.close(synced)
        finally:
            os.close(directory)


def _current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# --- Kinds --------------------------------------------------------------------------------

def suffix_of(path):
    return os.path.splitext(path)[1].lower()


def _check_archive_bounds(infos):
    """Refuses an archive that would inflate beyond what a document can reasonably need."""
    if len(infos) > ZIP_MAX_MEMBERS:
        raise OfficeError(
            f"document refusé : archive de {len(infos)} éléments (au plus {ZIP_MAX_MEMBERS})")
    total = 0
    for info in infos:
        total += info.file_size
        if (info.file_size > ZIP_SUSPECT_MEMBER_BYTES
                and info.file_size > ZIP_SUSPECT_RATIO * max(info.compress_size, 1)):
            raise OfficeError(
                "document refusé : taux de compression anormal "
                f"({info.filename!r}, {info.file_size // (1024 * 1024)} Mio une fois décompressé)")
    if total > ZIP_MAX_TOTAL_BYTES:
        raise OfficeError(
            f"document refusé : {total // (1024 * 1024)} Mio une fois décompressé "
            f"(au plus {ZIP_MAX_TOTAL_BYTES // (1024 * 1024)} Mio)")


def _zip_kind(archive, suffix):
    infos = archive.infolist()
    names = {info.filename for info in infos}
    kind = None
    if "xl/workbook.xml" in names:
        kind = "xlsx"
    elif "word/document.xml" in names:
        kind = "docx"
    elif "ppt/presentation.xml" in names:
        kind = "pptx"
    if kind is None and "mimetype" in names:
        with archive.open("mimetype") as member:
            mimetype = member.read(256).decode("ascii", "ignore").strip()
        kind = {
            "application/vnd.oasis.opendocument.text": "odt",
            "application/vnd.oasis.opendocument.spreadsheet": "ods",
            "application/vnd.oasis.opendocument.presentation": "odp",
        }.get(mimetype)
    if kind is None and any(n.startswith("Index/") and n.endswith(".iwa") for n in names):
        kind = {".numbers": "numbers", ".key": "keynote"}.get(suffix, "pages")
    if kind is not None:
        _check_archive_bounds(infos)
    return kind


def detect(path):
    """The document's kind, decided from its content (the suffix only names iWork kinds)."""
    with FOLDER.open(path) as f:
        head = f.read(8)
        if head.startswith(b"PK\x03\x04"):
            import zipfile
            f.seek(0)
            with zipfile.ZipFile(f) as archive:
                kind = _zip_kind(archive, suffix_of(path))
            if kind is not None:
                return kind
    if head.startswith(b"\xd0\xcf\x11\xe0"):
        return "ole"
    if head.startswith(b"%PDF"):
        return "pdf"
    return "unknown"


# --- Conversions --------------------------------------------------------------------------

def _run_captured(args, timeout):
    """Runs a converter with its output captured, in a process group of its own inside the
    worker's session. On time-out its whole group is killed (converters start helpers of their
    own that would keep the pipes open) and subprocess.TimeoutExpired is raised; when the
    application stops the worker, it stops everything of the worker's session with it."""
    import signal
    import subprocess
    own_group = ({"process_group": 0} if sys.version_info >= (3, 11)
                 else {"preexec_fn": os.setpgrp})
    proc = subprocess.Popen(
        args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        **own_group)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        with contextlib.suppress(OSError):
            os.killpg(proc.pid, signal.SIGKILL)
        with contextlib.suppress(OSError):
            proc.kill()
        proc.communicate()
        raise subprocess.TimeoutExpired(args, timeout) from None
    except BaseException:
        with contextlib.suppress(OSError):
            os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        raise
    return subprocess.CompletedProcess(args, proc.returncode, out, err)


NATIVE_APPS = {
    "pages": ("Pages", "Microsoft Word", "docx"),
    "numbers": ("Numbers", "Microsoft Excel", "xlsx"),
    "keynote": ("Keynote", "Microsoft PowerPoint", "pptx"),
}


def _applescript_string(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def _native_export_script(source, target, app, export_format):
    return "\n".join((
        f'set sourceFile to POSIX file "{_applescript_string(source)}"',
        f'set targetFile to POSIX file "{_applescript_string(target)}"',
        f'tell application "{app}"',
        "set theDoc to open sourceFile",
        f"export theDoc to targetFile as {export_format}",
        "close theDoc saving no",
        "end tell",
    ))


def convert_iwork_with_native_app(path, kind):
    """Exports an iWork document with its own application; the bytes, or None."""
    import shutil
    import subprocess
    import tempfile
    if sys.platform != "darwin" or shutil.which("osascript") is None:
        return None
    if kind not in NATIVE_APPS:
        return None
    app, export_format, extension = NATIVE_APPS[kind]
    if not any(os.path.exists(os.path.join(root, app + ".app"))
               for root in ("/Applications", "/System/Applications")):
        return None
    with tempfile.TemporaryDirectory(prefix="agent-office-") as tmp:
        stem = os.path.splitext(os.path.basename(path))[0]
        target = os.path.join(tmp, f"{stem}.{extension}")
        script = _native_export_script(path, target, app, export_format)
        try:
            done = _run_captured([shutil.which("osascript"), "-e", script], OSASCRIPT_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            return None
        if done.returncode != 0 or not os.path.exists(target):
            return None
        with open(target, "rb") as f:
            return f.read()


def _libreoffice_profile_uri(folder):
    """The file URI of a LibreOffice profile folder, its characters escaped."""
    from pathlib import Path
    return Path(folder).as_uri()


def legacy_with_libreoffice(path, extension):
    """Converts with LibreOffice ("docx", "xlsx" or "pptx"); the converted bytes."""
    import shutil
    import tempfile
    exe = shutil.which("libreoffice") or shutil.which("soffice")
    stem = os.path.splitext(os.path.basename(path))[0]
    if exe is None:
        textutil = shutil.which("textutil") if extension == "docx" else None
        if textutil is not None:
            with tempfile.TemporaryDirectory(prefix="agent-office-") as tmp:
                target = os.path.join(tmp, stem + ".docx")
                done = _run_captured(
                    [textutil, "-convert", "docx", "-output", target, path],
                    CONVERSION_TIMEOUT_S)
                if done.returncode == 0 and os.path.exists(target):
                    with open(target, "rb") as f:
                        return f.read()
        raise OfficeError(ERR_NEED_LIBREOFFICE)
    with tempfile.TemporaryDirectory(prefix="agent-office-") as tmp:
        # A profile of its own, removed with the folder: the user's is locked while the user's
        # LibreOffice is open, and two conversions at once would lock each other out.
        profile = _libreoffice_profile_uri(os.path.join(tmp, "profile"))
        done = _run_captured(
            [exe, "-env:UserInstallation=" + profile, "--headless", "--convert-to", extension,
             "--outdir", tmp, path],
            CONVERSION_TIMEOUT_S)
        if done.returncode != 0:
            detail = done.stderr.decode("utf-8", "replace").strip()
            raise OfficeError(detail or ERR_LIBREOFFICE_FAILED)
        target = os.path.join(tmp, f"{stem}.{extension}")
        if not os.path.exists(target):
            raise OfficeError(ERR_LIBREOFFICE_NO_OUTPUT)
        with open(target, "rb") as f:
            return f.read()


# Kinds converted before reading, per target format: through the iWork application first
# (which gives nothing for a kind it does not know), or through LibreOffice alone.
CONVERTED_KINDS = {
    "xlsx": {"numbers": True, "ods": True},
    "docx": {"pages": True, "odt": True, "ole": False},
    "pptx": {"keynote": True, "odp": True, "ole": False},
}


def _converted(path, kind, target):
    """The bytes of the document converted to the target format. The converters open what
    they are given by its path, following links: they get a private copy of the document, under
    its own name, read from the folder as every document is."""
    import shutil
    import tempfile
    how = CONVERTED_KINDS[target][kind]
    with tempfile.TemporaryDirectory(prefix="agent-office-source-") as tmp:
        copy = os.path.join(tmp, os.path.basename(path))
        with FOLDER.open(path) as source, open(copy, "xb") as f:
            shutil.copyfileobj(source, f)
        data = convert_iwork_with_native_app(copy, kind) if how else None
        if data is None:
            data = legacy_with_libreoffice(copy, target)
    return data


@contextlib.contextmanager
def readable_as(path, kind, target):
    """Yields a binary stream holding the document in the target format: the document itself,
    or its conversion."""
    import zipfile
    if CONVERTED_KINDS[target].get(kind) is None:
        with FOLDER.open(path) as f:
            yield f
        return
    data = _converted(path, kind, target)
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        _check_archive_bounds(archive.infolist())
    yield io.BytesIO(data)


# --- Workbooks ----------------------------------------------------------------------------

def _cell_text(value):
    return "" if value is None else str(value)


def _legacy_sheets(path):
    import xlrd
    book = xlrd.open_workbook(file_contents=FOLDER.read(path), on_demand=True,
                              logfile=sys.stderr)
    try:
        sheets = []
        for index in range(book.nsheets):
            sheet = book.sheet_by_index(index)
            rows = [" | ".join(_cell_text(v) for v in sheet.row_values(r))
                    for r in range(sheet.nrows)]
            sheets.append((sheet.name, rows))
            book.unload_sheet(index)
        return sheets
    finally:
        book.release_resources()


def _hidden_columns(ws):
    from openpyxl.utils import column_index_from_string
    hidden = set()
    for key, dim in ws.column_dimensions.items():
        if not dim.hidden:
            continue
        low = dim.min or column_index_from_string(key)
        high = dim.max or low
        hidden.update(range(low, high + 1))
    return hidden


def _sheet_rows(ws, budget):
    """The rows of a worksheet as texts, hidden rows and columns left out.

    Reads the cells that exist instead of walking every position of the used range, so that
    a stray cell far away costs nothing but the lines it really produces; the output is the
    same as walking the range from A1."""
    cells = getattr(ws, "_cells", None)
    if cells is None:  # another openpyxl layout: walk the range
        rows_iter = ((row[0].row, {c.column: c.value for c in row}) for row in ws.iter_rows()
                     if row)
        max_col = ws.max_column
    else:
        by_row = {}
        for (r, c), cell in cells.items():
            by_row.setdefault(r, {})[c] = cell.value
        max_row = max(by_row) if by_row else 0
        max_col = max((c for _, c in cells), default=0)
        rows_iter = ((r, by_row.get(r, {})) for r in range(1, max_row + 1))
        if max_row * max_col > budget[0]:
            raise OfficeError(
                f"feuille « {ws.title} » trop grande ({max_row} lignes × {max_col} colonnes) : "
                "lecture refusée")
        budget[0] -= max_row * max_col
    hidden_rows = {i for i, dim in ws.row_dimensions.items() if dim.hidden}
    hidden_cols = _hidden_columns(ws)
    kept_cols = [c for c in range(1, max_col + 1) if c not in hidden_cols]
    rows = []
    if not kept_cols:
        return rows
    for r, values in rows_iter:
        if r in hidden_rows:
            continue
        rows.append(" | ".join(_cell_text(values.get(c)) for c in kept_cols))
    return rows


def _modern_sheets(stream):
    import openpyxl
    wb = openpyxl.load_workbook(io.BytesIO(stream.read()), data_only=True)
    try:
        sheets = wb.worksheets
        wanted = REQUEST.get("sheet")
        named = [ws for ws in sheets if isinstance(wanted, str) and ws.title == wanted]
        if named:
            chosen = named[:1]
        else:
            chosen = [ws for ws in sheets if ws.sheet_state == "visible"] or list(sheets)
        budget = [SHEET_MAX_CELLS]
        return [(ws.title, _sheet_rows(ws, budget)) for ws in chosen]
    finally:
        wb.close()


def _workbook_sheets(path, kind):
    if kind == "ole":
        return _legacy_sheets(path)
    with readable_as(path, kind, "xlsx") as readable:
        return _modern_sheets(readable)


def read_excel(path, kind):
    parts = [f"Feuille « {name} » :\n" + "\n".join(rows)
             for name, rows in _workbook_sheets(path, kind)]
    return "\n\n".join(parts) if parts else "(classeur vide)"


def index_excel(path, kind):
    passages = []
    for name, rows in _workbook_sheets(path, kind):
        text = "\n".join(rows)
        if text.strip():
            passages.append(passage("sheet", f"feuille « {name} »", text))
    return passages


# --- Word documents and presentations -----------------------------------------------------

def _word_entries(path, kind):
    import docx
    with readable_as(path, kind, "docx") as readable:
        document = docx.Document(readable)
        entries = [p.text for p in document.paragraphs if p.text]
        for table in document.tables:
            for row in table.rows:
                entries.append(" | ".join(cell.text for cell in row.cells))
    return entries


def read_word(path, kind):
    entries = _word_entries(path, kind)
    return "\n".join(entries) if entries else "(document vide)"


def index_word(path, kind):
    entries = _word_entries(path, kind)
    passages = []
    for start in range(0, len(entries), WORD_CHUNK_PARAGRAPHS):
        group = entries[start:start + WORD_CHUNK_PARAGRAPHS]
        text = "\n".join(group)
        if text.strip():
            label = f"paragraphes {start + 1}-{start + len(group)}"
            passages.append(passage("paragraphs", label, text))
    return passages


def _slide_texts(path, kind):
    import pptx
    with readable_as(path, kind, "pptx") as readable:
        presentation = pptx.Presentation(readable)
        slides = []
        for slide in presentation.slides:
            texts = []
            for shape in slide.shapes:
                if shape.has_text_frame and shape.text_frame.text:
                    texts.append(shape.text_frame.text)
            slides.append(texts)
    return slides


def read_powerpoint(path, kind):
    parts = []
    for number, texts in enumerate(_slide_texts(path, kind), 1):
        parts.append("\n".join([f"Diapositive {number}:"] + texts))
    return "\n\n".join(parts) if parts else "(présentation vide)"


def index_powerpoint(path, kind):
    passages = []
    for number, texts in enumerate(_slide_texts(path, kind), 1):
        text = "\n".join(texts)
        if text.strip():
            passages.append(passage("slide", f"diapositive {number}", text))
    return passages


# --- PDF and text recognition -------------------------------------------------------------

def _repair_word_per_line_pdf_text(text):
    return text.replace("\n \n", " ")


def _ocr_available():
    return bool(REQUEST.get("gateway_url")) and bool(REQUEST.get("auth_token"))


_ocr_lock = _thread.allocate_lock()
_ocr_calls = 0
_ocr_failures = 0


def _count_ocr_call():
    global _ocr_calls
    with _ocr_lock:
        _ocr_calls += 1


def _count_ocr_failure():
    global _ocr_failures
    with _ocr_lock:
        _ocr_failures += 1


def ocr_counts():
    with _ocr_lock:
        return _ocr_calls, _ocr_failures


def _reset_ocr_counts():
    global _ocr_calls, _ocr_failures
    with _ocr_lock:
        _ocr_calls = _ocr_failures = 0


@functools.lru_cache(maxsize=1)
def _gateway_ssl_context():
    """The TLS context of the OCR calls, built once (the environment does not change)."""
    import ssl
    cert = os.environ.get("AUTH_PROXY_CERT", "")
    key = os.environ.get("AUTH_PROXY_KEY", "")
    ca = os.environ.get("AUTH_PROXY_CA", "")
    if cert and key and ca:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.load_verify_locations(cafile=ca)
        context.load_cert_chain(certfile=cert, keyfile=key)
        return context
    context = ssl.create_default_context()
    try:
        import certifi
    except Exception:
        return context
    context.load_verify_locations(cafile=certifi.where())
    return context


@functools.lru_cache(maxsize=1)
def _no_redirect_handler_class():
    import urllib.request

    class _NoRedirect(urllib.request.HTTPRedirectHandler):
        """A redirect would carry the bearer token elsewhere: it counts as a failed call."""

        def redirect_request(self, req, fp, code, msg, headers, newurl):
            return None

    return _NoRedirect


def _ocr_image_bytes(data):
    """The text recognised in one image by the platform, or the empty text; never fails."""
    if not data:
        return ""
    base = str(REQUEST.get("gateway_url") or "").rstrip("/")
    token = str(REQUEST.get("auth_token") or "")
    if not base or not token:
        return ""
    _count_ocr_call()
    try:
        import urllib.request
        handlers = [_no_redirect_handler_class()()]
        if base.startswith("https://"):
            handlers.append(urllib.request.HTTPSHandler(context=_gateway_ssl_context()))
        opener = urllib.request.build_opener(*handlers)
        request = urllib.request.Request(
            base + "/ocr", data=bytes(data), method="POST",
            headers={
                "Authorization": f"Bearer {token}",
                "Content-Type": "application/octet-stream",
                "X-Client": str(REQUEST.get("client") or "desktop"),
            })
        with opener.open(request, timeout=OCR_TIMEOUT_S) as reply:
            body = reply.read(OCR_REPLY_MAX_BYTES + 1)
        if len(body) > OCR_REPLY_MAX_BYTES:
            raise ValueError("réponse OCR trop longue")
        value = json.loads(body)
    except Exception:
        _count_ocr_failure()
        return ""
    if not isinstance(value, dict) or not isinstance(value.get("text"), str):
        _count_ocr_failure()
        return ""
    return value["text"].strip()


def _ocr_concurrency():
    value = REQUEST.get("ocr_concurrency")
    if value is None or value == 0 or value == "":
        value = os.environ.get("OCR_CONCURRENCY", "")
        if value == "":
            value = OCR_CONCURRENCY_DEFAULT
    try:
        count = int(value)
    except (TypeError, ValueError, OverflowError):
        count = OCR_CONCURRENCY_DEFAULT
    return max(OCR_CONCURRENCY_MIN, min(OCR_CONCURRENCY_MAX, count))


def _page_images(reader, number):
    """The raw data of every image of a page (read on the calling thread only)."""
    images = []
    try:
        for image in reader.pages[number - 1].images:
            try:
                images.append(image.data)
            except Exception:
                continue
    except Exception:
        return []
    return images


def _ocr_page(images):
    texts = []
    for data in images:
        text = _ocr_image_bytes(data)
        if text:
            texts.append(text)
    return "\n".join(texts)


def _ocr_pages(reader, page_numbers):
    """{page number: recognised text} for the given pages. Images are taken on this thread
    (the PDF reader is not thread-safe), the calls run on a pool, and every progress line is
    written from this thread. At most twice the pool's size of pages wait with their images
    in memory."""
    from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
    total = len(page_numbers)
    results = {}
    if total == 0:
        return results
    progress(f"reconnaissance de texte : 0/{total} page(s)")
    workers = _ocr_concurrency()
    pending = {}
    finished = 0

    def collect():
        nonlocal finished
        done, _ = wait(list(pending), return_when=FIRST_COMPLETED)
        for future in done:
            number = pending.pop(future)
            try:
                text = future.result()
            except Exception:
                text = ""
            results[number] = text.strip()
            finished += 1
            progress(f"reconnaissance de texte : {finished}/{total} page(s)")

    with ThreadPoolExecutor(max_workers=workers) as pool:
        for position, number in enumerate(page_numbers, 1):
            images = _page_images(reader, number)
            pending[pool.submit(_ocr_page, images)] = number
            del images
            if position % 20 == 0:
                progress(f"préparation des pages scannées : {position}/{total}")
            while len(pending) >= 2 * workers:
                collect()
        while pending:
            collect()
    return results


def _pdf_pages(path, report_reading):
    """(page texts, scanned page numbers, OCR available, OCR texts by page number)."""
    with FOLDER.open(path) as f:
        return _pdf_stream_pages(path, f, report_reading)


def _pdf_stream_pages(path, stream, report_reading):
    from pypdf import PdfReader
    reader = PdfReader(stream)
    ocr = _ocr_available()
    count = len(reader.pages)
    texts = []
    for number, page in enumerate(reader.pages, 1):
        text = page.extract_text() or ""
        texts.append(_repair_word_per_line_pdf_text(text).strip())
        if report_reading and number % 20 == 0:
            progress(f"lecture, page {number}/{count}")
    scanned = [n for n, text in enumerate(texts, 1) if not text]
    recognised = _ocr_pages(reader, scanned) if ocr and scanned else {}
    return texts, scanned, ocr, recognised


def read_pdf(path):
    texts, _, ocr, recognised = _pdf_pages(path, report_reading=False)
    parts = []
    for number, text in enumerate(texts, 1):
        if text:
            parts.append(f"Page {number} :\n{text}")
        elif not ocr:
            parts.append(SCANNED_PAGE_NO_OCR.format(number))
        elif recognised.get(number):
            parts.append(SCANNED_PAGE_OCR_TEXT.format(number) + "\n" + recognised[number])
        else:
            parts.append(SCANNED_PAGE_NO_TEXT.format(number))
    return "\n\n".join(parts) if parts else "(PDF sans page)"


def index_pdf(path):
    texts, scanned, ocr, recognised = _pdf_pages(path, report_reading=True)
    passages = []
    for number, text in enumerate(texts, 1):
        text = text or recognised.get(number, "")
        if text:
            passages.append(passage("page", f"page {number}", text))
    if not passages and scanned:
        if not ocr:
            raise OfficeError(ERR_SCANNED_NO_OCR.format(len(scanned)))
        calls, failures = ocr_counts()
        if calls > 0 and failures == calls:
            raise OfficeError(ERR_SCANNED_OCR_FAILED.format(len(scanned)))
    return passages


# --- Plain text ---------------------------------------------------------------------------

def passage(unit, label, text):
    return {"unit": unit, "label": label, "text": text}


def decode_text(data):
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        pass
    try:
        return data.decode("cp1252")
    except UnicodeDecodeError:
        return data.decode("utf-8", "replace")


def index_text(path):
    lines = decode_text(FOLDER.read(path)).splitlines()
    passages = []
    for start in range(0, len(lines), TEXT_CHUNK_LINES):
        group = lines[start:start + TEXT_CHUNK_LINES]
        text = "\n".join(group)
        if text.strip():
            passages.append(passage("lines", f"lignes {start + 1}-{start + len(group)}", text))
    return passages


# --- Dispatch of read and index_chunks ----------------------------------------------------

# First matching row wins: (test on kind and suffix, reader family).
FORMAT_TABLE = (
    (lambda k, s: k == "xlsx" or s == ".xlsm", "excel"),
    (lambda k, s: k == "ole" and s == ".xls", "excel"),
    (lambda k, s: k == "numbers", "excel"),
    (lambda k, s: k == "docx" or s == ".docx", "word"),
    (lambda k, s: k == "pptx" or s == ".pptx", "powerpoint"),
    (lambda k, s: k == "pages", "word"),
    (lambda k, s: k == "keynote", "powerpoint"),
    (lambda k, s: k == "odt", "word"),
    (lambda k, s: k == "ods", "excel"),
    (lambda k, s: k == "odp", "powerpoint"),
    (lambda k, s: k == "ole" and s == ".doc", "word"),
    (lambda k, s: k == "ole" and s == ".ppt", "powerpoint"),
    (lambda k, s: k == "pdf" or s == ".pdf", "pdf"),
    (lambda k, s: k == "unknown" and s in TEXT_SUFFIXES, "text"),
)

READERS = {
    "excel": read_excel, "word": read_word, "powerpoint": read_powerpoint,
    "pdf": lambda path, kind: read_pdf(path),
}
INDEXERS = {
    "excel": index_excel, "word": index_word, "powerpoint": index_powerpoint,
    "pdf": lambda path, kind: index_pdf(path), "text": lambda path, kind: index_text(path),
}


def dispatch(path, kind, handlers):
    suffix = suffix_of(path)
    for test, family in FORMAT_TABLE:
        if family in handlers and test(kind, suffix):
            return handlers[family](path, kind)
    raise OfficeError(ERR_UNKNOWN_FORMAT)


# --- Writing ------------------------------------------------------------------------------

def write_atomically(path, data):
    """Replaces the document at path with data, in one step (Folder.replace)."""
    FOLDER.replace(path, data)


def _saved(save):
    """The bytes that a document's save method (given) writes to a stream."""
    buffer = io.BytesIO()
    save(buffer)
    return buffer.getvalue()


def _text_form(value):
    return "" if value is None else str(value)


def _list_member(name):
    """A list member of the request; absent or null is the empty list."""
    value = REQUEST.get(name)
    if value is None:
        return []
    if not isinstance(value, list):
        raise OfficeError(f"{name} doit être une liste")
    return value


def write_cell(path, kind):
    if kind == "ole":
        raise OfficeError(ERR_XLS_WRITE)
    import openpyxl
    from openpyxl.utils.cell import coordinate_from_string
    with FOLDER.open(path) as f:
        wb = openpyxl.load_workbook(io.BytesIO(f.read()), keep_vba=suffix_of(path) == ".xlsm",
                                    data_only=False)
    requested = REQUEST.get("sheet")
    sheet_name = requested if requested not in (None, "") else wb.active.title
    by_title = {ws.title: ws for ws in wb.worksheets}
    ws = by_title.get(sheet_name) if isinstance(sheet_name, str) else None
    if ws is None:
        ws = wb.active
    cell = REQUEST.get("cell")
    if not isinstance(cell, str):
        raise OfficeError(ERR_CELL)
    coordinate_from_string(cell)  # the library's own message for a reference that is not one
    target = ws[cell]
    former = target.value
    value = REQUEST.get("value")
    target.value = value
    write_atomically(path, _saved(wb.save))
    return f"{sheet_name}!{cell} : {former} → {value}"


def write_docx(path, kind):
    import docx
    paragraphs = _list_member("paragraphs")
    document = docx.Document()
    for entry in paragraphs:
        document.add_paragraph(_text_form(entry))
    write_atomically(path, _saved(document.save))
    return f"Écrit : {path} ({len(paragraphs)} paragraphe(s))"


def write_pptx(path, kind):
    import pptx
    from pptx.util import Inches
    slides = _list_member("slides")
    if kind == "pptx":
        with FOLDER.open(path) as f:
            presentation = pptx.Presentation(io.BytesIO(f.read()))
    else:
        presentation = pptx.Presentation()
    layouts = presentation.slide_layouts
    layout = layouts[1] if len(layouts) > 1 else layouts[0]
    for entry in slides:
        title = _text_form(entry.get("title"))
        body_text = _text_form(entry.get("body"))
        slide = presentation.slides.add_slide(layout)
        if slide.shapes.title is None:
            raise OfficeError("la disposition des nouvelles diapositives n'a pas de zone de titre")
        slide.shapes.title.text = title
        placeholders = {ph.placeholder_format.idx: ph for ph in slide.placeholders}
        if len(placeholders) > 1 and 1 in placeholders:
            body = placeholders[1]
        else:
            body = slide.shapes.add_textbox(Inches(1), Inches(2), Inches(8), Inches(4))
        body.text_frame.text = body_text
    write_atomically(path, _saved(presentation.save))
    return f"Écrit : {path} ({len(slides)} diapositive(s) ajoutée(s))"


def _image_reader(image_path):
    """A reportlab image read from a local file only (reportlab would also fetch URLs)."""
    from reportlab.lib.utils import ImageReader
    return ImageReader(io.BytesIO(FOLDER.read(image_path)))


def _centimetres(value):
    """A length given in centimetres, in points; None when absent or zero."""
    if value is None or value == 0:
        return None
    return float(value) * CM


def _render_pages(pages):
    import textwrap
    from reportlab.pdfgen import canvas
    buffer = io.BytesIO()
    pdf = canvas.Canvas(buffer, pagesize=(A4_WIDTH, A4_HEIGHT))
    for entry in pages:
        if isinstance(entry, dict) and "image" in entry:
            image = _image_reader(entry["image"])
            pixel_width, pixel_height = image.getSize()
            width = _centimetres(entry.get("width"))
            height = _centimetres(entry.get("height"))
            if width or height:
                width = width or height * pixel_width / pixel_height
                height = height or width * pixel_height / pixel_width
            else:
                scale = min((A4_WIDTH - 2 * PAGE_MARGIN) / pixel_width,
                            (A4_HEIGHT - 2 * PAGE_MARGIN) / pixel_height)
                width, height = pixel_width * scale, pixel_height * scale
            pdf.drawImage(image, (A4_WIDTH - width) / 2, (A4_HEIGHT - height) / 2, width, height,
                          preserveAspectRatio=True, anchor="c", mask="auto")
            pdf.showPage()
            continue
        pdf.setFont(TEXT_FONT, TEXT_FONT_SIZE)
        baseline = A4_HEIGHT - PAGE_MARGIN
        for raw_line in _text_form(entry).split("\n"):
            for line in textwrap.wrap(raw_line, TEXT_WRAP_CHARS) or [""]:
                if baseline < PAGE_MARGIN:
                    pdf.showPage()
                    pdf.setFont(TEXT_FONT, TEXT_FONT_SIZE)
                    baseline = A4_HEIGHT - PAGE_MARGIN
                pdf.drawString(PAGE_MARGIN, baseline, line)
                baseline -= TEXT_LEADING
        pdf.showPage()
    pdf.save()
    return buffer.getvalue()


def _pdf_reader(path):
    """A PDF reader of a document of the folder, read whole first (its pages are taken after
    the file is closed)."""
    from pypdf import PdfReader
    return PdfReader(io.BytesIO(FOLDER.read(path)))


def write_pdf(path, kind):
    from pypdf import PdfReader, PdfWriter
    pages = REQUEST.get("pages")
    if not isinstance(pages, list) or not pages:
        raise OfficeError(ERR_PAGES)
    rendered = PdfReader(io.BytesIO(_render_pages(pages)))
    completing = kind == "pdf"
    writer = PdfWriter(clone_from=_pdf_reader(path)) if completing else PdfWriter()
    for page in rendered.pages:
        writer.add_page(page)
    total = len(writer.pages)
    write_atomically(path, _saved(writer.write))
    verb = "complété" if completing else "créé"
    return f"PDF {verb} : {path} ({len(pages)} page(s) ajoutée(s), {total} page(s) au total)"


def merge_pdf(path, kind):
    from pypdf import PdfWriter
    sources = REQUEST.get("sources")
    if not isinstance(sources, list) or not sources:
        raise OfficeError(ERR_SOURCES)
    writer = PdfWriter()
    for source in sources:
        for page in _pdf_reader(source).pages:
            writer.add_page(page)
    total = len(writer.pages)
    write_atomically(path, _saved(writer.write))
    return f"PDF fusionné : {path} ({len(sources)} fichier(s) source, {total} page(s) au total)"


def _stamp_place(page_width, page_height, width, height):
    x, y = REQUEST.get("x"), REQUEST.get("y")
    if x is not None or y is not None:
        left = float(x) * CM if x is not None else page_width - width - STAMP_MARGIN
        bottom = float(y) * CM if y is not None else STAMP_MARGIN
        return left, bottom
    position = REQUEST.get("position")
    if position is None:
        position = "bottom-right"
    if position not in STAMP_POSITIONS:
        raise OfficeError(
            f"position inconnue : {position!r} (valeurs possibles : {', '.join(STAMP_POSITIONS)})")
    vertical, horizontal = ("center", "center") if position == "center" else position.split("-")
    left = {"left": STAMP_MARGIN, "center": (page_width - width) / 2,
            "right": page_width - width - STAMP_MARGIN}[horizontal]
    bottom = {"top": page_height - height - STAMP_MARGIN, "center": (page_height - height) / 2,
              "bottom": STAMP_MARGIN}[vertical]
    return left, bottom


def insert_pdf_image(path, kind):
    from pypdf import PdfReader, PdfWriter
    from reportlab.pdfgen import canvas
    if kind != "pdf":
        raise OfficeError(ERR_STAMP_NEEDS_PDF)
    image_path = REQUEST.get("image")
    if not isinstance(image_path, str) or not image_path:
        raise OfficeError(ERR_STAMP_IMAGE)
    requested = REQUEST.get("page", -1)
    if not isinstance(requested, int) or isinstance(requested, bool):
        raise OfficeError(ERR_STAMP_PAGE)
    writer = PdfWriter(clone_from=_pdf_reader(path))
    count = len(writer.pages)
    index = requested - 1 if requested > 0 else count + requested
    if requested == 0 or not 0 <= index < count:
        raise OfficeError(f"page {requested} hors limites (ce PDF a {count} page(s))")
    page = writer.pages[index]
    box = page.mediabox
    page_width, page_height = float(box.width), float(box.height)

    image = _image_reader(image_path)
    pixel_width, pixel_height = image.getSize()
    width = _centimetres(REQUEST.get("width"))
    height = _centimetres(REQUEST.get("height"))
    if not width and not height:
        width = STAMP_DEFAULT_WIDTH
    width = width or height * pixel_width / pixel_height
    height = height or width * pixel_height / pixel_width
    left, bottom = _stamp_place(page_width, page_height, width, height)

    buffer = io.BytesIO()
    overlay = canvas.Canvas(buffer, pagesize=(page_width, page_height))
    overlay.drawImage(image, left, bottom, width, height,
                      preserveAspectRatio=True, anchor="c", mask="auto")
    overlay.showPage()
    overlay.save()
    stamp = PdfReader(io.BytesIO(buffer.getvalue())).pages[0]
    # The overlay's origin is its lower left corner; lay it on the page's own corner.
    page.merge_translated_page(stamp, float(box.left), float(box.bottom))
    write_atomically(path, _saved(writer.write))
    return f"Image insérée : {path} (page {index + 1}/{count})"


WRITERS = {
    "write_cell": write_cell,
    "write_docx": write_docx,
    "write_pptx": write_pptx,
    "write_pdf": write_pdf,
    "merge_pdf": merge_pdf,
    "insert_pdf_image": insert_pdf_image,
}


# --- Frame --------------------------------------------------------------------------------

def read_request(text):
    try:
        request = json.loads(text)
    except ValueError as exc:
        raise OfficeError(f"requête bureautique illisible : {exc}") from None
    if not isinstance(request, dict):
        raise OfficeError("requête bureautique illisible : un objet JSON est attendu")
    return request


def run(request):
    """Performs one request; the operation's result, or an exception."""
    global REQUEST, FOLDER
    REQUEST = request
    _reset_ocr_counts()
    path = request.get("path")
    if not isinstance(path, str) or not path.strip():
        raise OfficeError(ERR_BAD_PATH)
    FOLDER = Folder(request.get("folder"))
    try:
        return _perform(request, path)
    finally:
        FOLDER.close()
        FOLDER = None


def _perform(request, path):
    operation = request.get("operation")
    kind = detect(path) if FOLDER.exists(path) else "new"
    suffix = suffix_of(path)
    if operation not in ("read", "index_chunks"):
        if suffix in (".pages", ".numbers", ".key"):
            raise OfficeError(ERR_IWORK_WRITE)
        if suffix in (".odt", ".ods", ".odp"):
            raise OfficeError(ERR_OPENDOCUMENT_WRITE)
    if operation == "read":
        return dispatch(path, kind, READERS)
    if operation == "index_chunks":
        return dispatch(path, kind, INDEXERS)
    if isinstance(operation, str) and operation in WRITERS:
        return WRITERS[operation](path, kind)
    raise OfficeError(ERR_UNKNOWN_OPERATION)


_SURROGATES = re.compile("[\ud800-\udfff]")


def _reply_line(reply):
    text = json.dumps(reply, ensure_ascii=False, allow_nan=False)
    return _SURROGATES.sub("\ufffd", text) + "\n"


def _error_text(exc):
    return str(exc) or type(exc).__name__


def main():
    for stream, errors in ((sys.stdin, "strict"), (sys.stdout, "strict"),
                           (sys.stderr, "replace")):
        with contextlib.suppress(Exception):
            stream.reconfigure(encoding="utf-8", errors=errors)
    reply_stream = sys.stdout
    # Whatever a library prints goes to standard error: standard output carries the reply.
    sys.stdout = sys.stderr
    try:
        result = run(read_request(sys.stdin.read()))
        line, code = _reply_line({"ok": True, "result": result}), 0
    except Exception as exc:  # every failure becomes the error reply
        line, code = _reply_line({"ok": False, "error": _error_text(exc)}), 1
    try:
        reply_stream.write(line)
        reply_stream.flush()
    except Exception:
        code = 1
    return code


if __name__ == "__main__":
    sys.exit(main())
