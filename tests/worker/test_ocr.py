"""Text recognition of scanned PDF pages through the platform's /ocr endpoint."""

import json
import socket
import ssl
import threading
import time

import pytest

import office_docs
from conftest import run_worker
from ocr_stub import OcrStub, json_answer

OCR_HEADING = "Page {} (texte obtenu par OCR — vérifie les éventuelles erreurs de reconnaissance) :"
NO_TEXT = "Page {} : (page image/scan, aucun texte reconnu par l'OCR)"
NO_OCR = ("Page {} : (aucun texte extractible — page image/scan ? connexion à la plateforme "
          "requise pour l'OCR)")


@pytest.fixture
def stub():
    server = OcrStub()
    yield server
    server.close()


def ocr_request(path, url, operation="read", **extra):
    return {"operation": operation, "path": str(path), "gateway_url": url,
            "auth_token": "jeton-42", **extra}


def closed_port_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


@pytest.mark.parametrize("client, header", [(None, "desktop"), ("", "desktop"), ("cli", "cli")])
def test_scanned_page_is_sent_and_its_text_used(tmp_path, stub, client, header):
    stub.answer = json_answer({"text": "  texte reconnu\n"})
    path = office_docs.pdf(tmp_path / "scan.pdf", ["Un", None, "Trois"])
    extra = {} if client is None else {"client": client}
    run = run_worker(ocr_request(path, stub.url + "//", **extra))
    assert run.result == (f"Page 1 :\nUn\n\n{OCR_HEADING.format(2)}\ntexte reconnu\n\n"
                          "Page 3 :\nTrois")
    [record] = stub.ocr_records()
    assert record["method"] == "POST"
    assert record["headers"]["Authorization"] == "Bearer jeton-42"
    assert record["headers"]["Content-Type"] == "application/octet-stream"
    assert record["headers"]["X-Client"] == header
    assert record["body"][:8] in (b"\x89PNG\r\n\x1a\n",) or record["body"][:2] == b"\xff\xd8"
    assert run.progress == ["reconnaissance de texte : 0/1 page(s)",
                            "reconnaissance de texte : 1/1 page(s)"]


def _redirect(record):
    return 302, b"", [("Location", "/ailleurs")]


@pytest.mark.parametrize("answer", [
    json_answer({"text": "x"}, status=500),
    json_answer({"error": "expiré"}, status=401),
    lambda r: (200, b"pas du JSON", []),
    json_answer(["texte"]),
    json_answer({"text": 5}),
    json_answer({"texte": "x"}),
    json_answer({"text": "   "}),
    _redirect,
], ids=["500", "401", "not-json", "array", "text-not-string", "no-text", "blank", "redirect"])
def test_failed_recognition_leaves_the_page_without_text(tmp_path, stub, answer):
    stub.answer = answer
    path = office_docs.pdf(tmp_path / "scan.pdf", ["Un", None])
    run = run_worker(ocr_request(path, stub.url))
    assert run.result == f"Page 1 :\nUn\n\n{NO_TEXT.format(2)}"
    # a redirect is not followed: the token goes nowhere else
    assert [r["path"] for r in stub.records] == ["/ocr"]


def test_unreachable_platform_never_fails_a_read(tmp_path):
    path = office_docs.pdf(tmp_path / "scan.pdf", ["Un", None])
    assert run_worker(ocr_request(path, closed_port_url())).result == \
        f"Page 1 :\nUn\n\n{NO_TEXT.format(2)}"


@pytest.mark.parametrize("url, token", [("", "jeton"), (None, "jeton"), ("URL", ""),
                                        ("URL", None)])
def test_without_address_or_token_no_call_is_made(tmp_path, stub, url, token):
    path = office_docs.pdf(tmp_path / "scan.pdf", [None])
    request = {"operation": "read", "path": str(path)}
    if url is not None:
        request["gateway_url"] = stub.url if url == "URL" else url
    if token is not None:
        request["auth_token"] = token
    run = run_worker(request)
    assert run.result == NO_OCR.format(1)
    assert stub.records == [] and run.progress == []


@pytest.mark.parametrize("requested, env_value, expected", [
    (2, None, 2),
    (None, "3", 3),
    (0, "3", 3),          # zero counts as absent
    ("", "1", 1),
    ("2", "5", 2),
])
def test_parallel_calls_are_bounded(tmp_path, stub, env, requested, env_value, expected):
    # Each call is held until `expected` calls are in flight together (or none is left to
    # come), so the peak is reached however slow the machine, and a little longer, so that
    # a worker sending more at once goes past it.
    pages = 6
    arrived = threading.Condition()
    arrivals = 0

    def answer(record):
        nonlocal arrivals
        with arrived:
            arrivals += 1
            arrived.notify_all()
            arrived.wait_for(lambda: stub.in_flight >= expected or arrivals >= pages, timeout=10)
        time.sleep(0.1)
        return 200, b'{"text": "ok"}', []

    stub.answer = answer
    path = office_docs.pdf(tmp_path / "scan.pdf", [None] * pages)
    extra = {} if requested is None else {"ocr_concurrency": requested}
    if env_value is not None:
        env["OCR_CONCURRENCY"] = env_value
    run = run_worker(ocr_request(path, stub.url, **extra), env=env)
    assert run.result.count("texte obtenu par OCR") == 6
    assert stub.max_in_flight == expected


@pytest.mark.parametrize("requested, env_value, expected", [
    (None, None, 4), (None, "", 4), (None, "40", 16), (None, "0", 1), (None, "-3", 1),
    (None, "beaucoup", 4), (None, "2.5", 4), (7, "40", 7), (2.9, None, 2), (0, None, 4),
    ("", "9", 9), (False, "9", 9), ("x", "9", 4), (100, None, 16), (float("inf"), None, 4),
])
def test_concurrency_setting(office_module, monkeypatch, requested, env_value, expected):
    monkeypatch.setattr(office_module, "REQUEST",
                        {} if requested is None else {"ocr_concurrency": requested})
    if env_value is None:
        monkeypatch.delenv("OCR_CONCURRENCY", raising=False)
    else:
        monkeypatch.setenv("OCR_CONCURRENCY", env_value)
    assert office_module._ocr_concurrency() == expected


def test_progress_of_a_long_scanned_document(tmp_path, stub):
    path = office_docs.pdf(tmp_path / "long.pdf", [None] * 45)
    run = run_worker(ocr_request(path, stub.url, operation="index_chunks", ocr_concurrency=8))
    assert len(run.result) == 45
    assert run.progress[:3] == ["lecture, page 20/45", "lecture, page 40/45",
                                "reconnaissance de texte : 0/45 page(s)"]
    rest = run.progress[3:]
    assert [l for l in rest if l.startswith("préparation")] == [
        "préparation des pages scannées : 20/45", "préparation des pages scannées : 40/45"]
    assert [l for l in rest if l.startswith("reconnaissance")] == [
        f"reconnaissance de texte : {n}/45 page(s)" for n in range(1, 46)]
    assert len(rest) == 47


@pytest.mark.parametrize("pages, url, answer, outcome", [
    # a scan among text pages is silently left out without OCR
    (["Un", None], None, None, [{"unit": "page", "label": "page 1", "text": "Un"}]),
    ([None, None, None], None, None,
     "PDF scanné (3 page(s) en image, sans texte) : la reconnaissance de texte nécessite "
     "d'être connecté à la plateforme"),
    ([None, None], "closed", None,
     "PDF scanné (2 page(s) en image) : la reconnaissance de texte a échoué (plateforme "
     "injoignable ou service OCR indisponible)"),
    ([None, None], "stub", json_answer({}, status=503),
     "PDF scanné (2 page(s) en image) : la reconnaissance de texte a échoué (plateforme "
     "injoignable ou service OCR indisponible)"),
    # the calls worked but found nothing: no passage, no failure
    ([None, None], "stub", json_answer({"text": ""}), []),
    ([None, "Deux"], "stub", json_answer({"text": "lu par OCR"}),
     [{"unit": "page", "label": "page 1", "text": "lu par OCR"},
      {"unit": "page", "label": "page 2", "text": "Deux"}]),
])
def test_passages_of_scanned_documents(tmp_path, stub, pages, url, answer, outcome):
    path = office_docs.pdf(tmp_path / "scan.pdf", pages)
    request = {"operation": "index_chunks", "path": str(path)}
    if url is not None:
        request = ocr_request(path, stub.url if url == "stub" else closed_port_url(),
                              operation="index_chunks")
    if answer is not None:
        stub.answer = answer
    run = run_worker(request)
    if isinstance(outcome, str):
        assert run.error == outcome
    else:
        assert run.result == outcome


@pytest.fixture
def tls_stub(pki):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pki / "server.pem", pki / "server.key")
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(pki / "ca.pem")
    server = OcrStub(tls=context)
    server.answer = json_answer({"text": "par TLS"})
    yield server
    server.close()


@pytest.mark.parametrize("identity, recognised", [
    ({"AUTH_PROXY_CERT": "client.pem", "AUTH_PROXY_KEY": "client.key",
      "AUTH_PROXY_CA": "ca.pem"}, True),
    ({"AUTH_PROXY_CERT": "client-rsa.pem", "AUTH_PROXY_KEY": "client-rsa.key",
      "AUTH_PROXY_CA": "ca.pem"}, True),
    # the platform's authority alone is trusted when the identity is set
    ({"AUTH_PROXY_CERT": "client.pem", "AUTH_PROXY_KEY": "client.key",
      "AUTH_PROXY_CA": "other-ca.pem"}, False),
    # an incomplete identity: the usual authorities, which do not know the test CA
    ({"AUTH_PROXY_CERT": "client.pem", "AUTH_PROXY_KEY": "client.key"}, False),
    ({}, False),
    ({"AUTH_PROXY_CERT": "absent.pem", "AUTH_PROXY_KEY": "client.key",
      "AUTH_PROXY_CA": "ca.pem"}, False),
])
def test_device_identity_over_tls(tmp_path, tls_stub, pki, env, identity, recognised):
    env.update({name: str(pki / file) for name, file in identity.items()})
    path = office_docs.pdf(tmp_path / "scan.pdf", [None])
    run = run_worker(ocr_request(path, tls_stub.url), env=env)
    if recognised:
        assert run.result == f"{OCR_HEADING.format(1)}\npar TLS"
        assert tls_stub.ocr_records()[0]["client_cn"] in ("device-pkcs8", "device-rsa")
    else:
        assert run.result == NO_TEXT.format(1)
        assert tls_stub.ocr_records() == []
