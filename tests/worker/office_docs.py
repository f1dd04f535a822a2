"""Documents made at test time with the same libraries the worker reads them with."""

import io
import re
import zipfile

import docx
import openpyxl
import pptx
import xlwt
from PIL import Image
from pypdf import PdfReader
from reportlab.lib.pagesizes import A4
from reportlab.lib.utils import ImageReader
from reportlab.pdfgen import canvas


def png(width=40, height=20, color=(200, 30, 30, 255)):
    buffer = io.BytesIO()
    Image.new("RGBA", (width, height), color).save(buffer, "PNG")
    return buffer.getvalue()


def write_png(path, width=40, height=20):
    path.write_bytes(png(width, height))
    return path


def pdf(path, pages):
    """pages: texts (one text page each; "\\n" splits lines) or None for a scanned page (an
    image and no text)."""
    c = canvas.Canvas(str(path), pagesize=A4)
    image = ImageReader(io.BytesIO(png()))
    for page in pages:
        if page is None:
            c.drawImage(image, 100, 400, 200, 100)
        else:
            y = 780
            for line in page.split("\n"):
                c.drawString(72, y, line)
                y -= 14
        c.showPage()
    c.save()
    return path


def pdf_page_count(path):
    return len(PdfReader(str(path)).pages)


def xlsx(path, sheets, active=None):
    """sheets: {name: {"rows": [[...], ...], "hidden_cols": "C", "hidden_rows": [3],
    "state": "hidden"}}."""
    wb = openpyxl.Workbook()
    wb.remove(wb.active)
    for name, spec in sheets.items():
        ws = wb.create_sheet(name)
        for row in spec.get("rows", []):
            ws.append(row)
        for letter in spec.get("hidden_cols", ""):
            ws.column_dimensions[letter].hidden = True
        for index in spec.get("hidden_rows", []):
            ws.row_dimensions[index].hidden = True
        ws.sheet_state = spec.get("state", "visible")
    all_hidden = all(ws.sheet_state != "visible" for ws in wb.worksheets)
    if all_hidden:  # the library refuses to save that; the state is set afterwards
        wb.worksheets[0].sheet_state = "visible"
    if active is not None:
        wb.active = list(sheets).index(active)
    wb.save(str(path))
    if all_hidden:
        with zipfile.ZipFile(path) as archive:
            members = {name: archive.read(name) for name in archive.namelist()}
        members["xl/workbook.xml"], count = re.subn(
            rb'state="visible"( r:id="rId1")', rb'state="hidden"\1', members["xl/workbook.xml"])
        assert count == 1
        zip_file(path, members)
    return path


def xls(path, sheets):
    """sheets: {name: (rows, hidden)} written in the older binary format."""
    book = xlwt.Workbook()
    for name, (rows, hidden) in sheets.items():
        ws = book.add_sheet(name)
        for r, row in enumerate(rows):
            for c, value in enumerate(row):
                ws.write(r, c, value)
        if hidden:
            ws.visibility = 1
    book.save(str(path))
    return path


def docx_file(path, paragraphs, tables=()):
    document = docx.Document()
    for text in paragraphs:
        document.add_paragraph(text)
    for rows in tables:
        table = document.add_table(rows=len(rows), cols=len(rows[0]))
        for r, row in enumerate(rows):
            for c, value in enumerate(row):
                table.cell(r, c).text = value
    document.save(str(path))
    return path


def docx_paragraphs(path):
    return [p.text for p in docx.Document(str(path)).paragraphs]


def pptx_file(path, slides):
    """slides: (title, body) pairs, or None for a slide without any text."""
    presentation = pptx.Presentation()
    for spec in slides:
        if spec is None:
            presentation.slides.add_slide(presentation.slide_layouts[6])  # blank
            continue
        slide = presentation.slides.add_slide(presentation.slide_layouts[1])
        slide.shapes.title.text, slide.placeholders[1].text = spec
    presentation.save(str(path))
    return path


def pptx_slides(path):
    """Each slide's texts, in shape order."""
    presentation = pptx.Presentation(str(path))
    return [[s.text_frame.text for s in slide.shapes if s.has_text_frame]
            for slide in presentation.slides]


def zip_file(path, members):
    """members: {name: bytes or text}."""
    with zipfile.ZipFile(str(path), "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return path
