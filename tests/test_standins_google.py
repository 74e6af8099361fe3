"""The local token service and hub, checked with the real google-auth and Selenium."""
import datetime
import json
import time

import google.auth
import pytest
import requests
from google.auth.exceptions import RefreshError
from google.auth.transport.requests import Request
from google.oauth2 import service_account
from google.oauth2.id_token import fetch_id_token, verify_token
from selenium.webdriver.remote.command import Command
from selenium.webdriver.remote.remote_connection import RemoteConnection

from hub_service import HubStack, JsonUpstream
from token_service import GOOGLE_ISSUER, GOOGLE_TOKEN_ENDPOINT, fingerprint

CLOUD_PLATFORM = "https://www.googleapis.com/auth/cloud-platform"
SOME_SERVICE = "https://hub-4f2a9c-uc.a.run.app"


def local_session():
    session = requests.Session()
    session.trust_env = False
    return session


def test_default_credentials_get_an_access_token(google_credentials):
    service = google_credentials
    credentials, project = google.auth.default(scopes=[CLOUD_PLATFORM])
    assert isinstance(credentials, service_account.Credentials)
    assert project == service.project_id

    credentials.refresh(Request())

    [grant] = service.grants()
    assert grant.kind == "access_token" and grant.status == 200
    assert grant.scope == CLOUD_PLATFORM
    assert grant.claims["iss"] == service.client_email
    assert grant.claims["aud"] == GOOGLE_TOKEN_ENDPOINT
    # Compared through plain booleans so that a failure never prints a token.
    issued_this_token = (credentials.token.startswith("ya29.")
                         and fingerprint(credentials.token) == grant.token_id)
    assert issued_this_token
    left = (credentials.expiry - datetime.datetime.utcnow()).total_seconds()
    assert 3500 < left <= 3600


def test_fetch_id_token_gives_a_fresh_verifiable_token_each_time(google_credentials):
    service = google_credentials
    tokens = [fetch_id_token(Request(), SOME_SERVICE) for _ in range(2)]
    distinct = tokens[0] != tokens[1]
    assert distinct

    claims = [verify_token(t, Request(), audience=SOME_SERVICE, certs_url=service.certs_url)
              for t in tokens]
    for c in claims:
        assert (c["iss"], c["aud"], c["email"]) == (GOOGLE_ISSUER, SOME_SERVICE,
                                                    service.client_email)
        assert c["iat"] <= time.time() < c["exp"]
    grants = service.grants()
    assert [(g.kind, g.target_audience, g.token_id) for g in grants] == [
        ("id_token", SOME_SERVICE, c["jti"]) for c in claims]

    with pytest.raises(ValueError, match="audience"):
        verify_token(tokens[0], Request(), audience=SOME_SERVICE + "/other",
                     certs_url=service.certs_url)
    with pytest.raises(ValueError, match="signature"):
        verify_token(service.foreign_token(SOME_SERVICE), Request(), audience=SOME_SERVICE,
                     certs_url=service.certs_url)


@pytest.mark.parametrize("account, claims", [
    pytest.param({"foreign_key": True}, {}, id="unknown-key"),
    pytest.param({"client_email": "stranger@elsewhere.iam.gserviceaccount.com"}, {},
                 id="unknown-issuer"),
    pytest.param({}, {"iat": -7200, "exp": -3600}, id="expired"),
    pytest.param({}, {"aud": "https://example.invalid/token"}, id="wrong-audience"),
])
def test_bad_assertions_are_refused(google_credentials, account, claims):
    service = google_credentials
    now = int(time.time())
    extra = {k: (now + v if k in ("iat", "exp") else v) for k, v in claims.items()}
    credentials = service_account.IDTokenCredentials.from_service_account_info(
        service.service_account_info(**account), target_audience=SOME_SERVICE,
        additional_claims=extra)

    with pytest.raises(RefreshError, match="invalid_grant"):
        credentials.refresh(Request())

    [grant] = service.grants()
    assert (grant.kind, grant.status, grant.error) == ("rejected", 400, "invalid_grant")
    assert service.issued_id_tokens() == {}


@pytest.fixture
def fake_upstream():
    routes = {
        ("POST", "/session"): (200, {"value": {"sessionId": "s1",
                                               "capabilities": {"browserName": "firefox"}}}),
        ("GET", "/session/s1/title"): (200, {"value": "Hello"}),
        ("DELETE", "/session/s1"): (200, {"value": None}),
    }
    with JsonUpstream(routes) as upstream:
        yield upstream


@pytest.fixture
def fake_hub(google_credentials, fake_upstream):
    with HubStack(google_credentials, upstream=fake_upstream.url) as stack:
        yield stack


@pytest.mark.parametrize("authorization, status", [
    pytest.param(lambda hub: None, 401, id="no-header"),
    pytest.param(lambda hub: "Basic dXNlcjpwYXNz", 401, id="basic"),
    pytest.param(lambda hub: "Bearer ", 401, id="empty-bearer"),
    pytest.param(lambda hub: "Bearer ya29.not-an-id-token", 401, id="not-a-jwt"),
    pytest.param(lambda hub: "Bearer " + fetch_id_token(Request(), hub.root + "/other"), 403,
                 id="other-audience"),
    pytest.param(lambda hub: "Bearer " + hub.token_service.foreign_token(hub.root), 403,
                 id="foreign-key"),
    pytest.param(lambda hub: "Bearer " + hub.token_service.expired_token(hub.root), 403,
                 id="expired"),
    pytest.param(lambda hub: "Bearer " + hub.token_service.mint_id_token(
        hub.root, issuer="https://issuer.invalid"), 403, id="other-issuer"),
])
def test_hub_refuses_requests_without_a_valid_identity(fake_hub, fake_upstream,
                                                       authorization, status):
    header = authorization(fake_hub)
    with local_session() as http:
        answer = http.post(fake_hub.command_executor + "/session", data=b"{}", timeout=10,
                           headers={"Authorization": header} if header is not None else {})

    assert answer.status_code == status
    assert fake_upstream.requests == []
    [record] = fake_hub.requests
    assert (record.status, record.forwarded, record.path) == (status, False, "/wd/hub/session")
    assert fake_hub.fresh_token_problems()


class TokenConnection(RemoteConnection):
    """Selenium's connection with a newly fetched ID token on every request."""
    audience = None

    @classmethod
    def get_remote_connection_headers(cls, parsed_url, keep_alive=False):
        headers = super().get_remote_connection_headers(parsed_url, keep_alive)
        headers["Authorization"] = "Bearer " + fetch_id_token(Request(), cls.audience)
        return headers


def test_hub_forwards_selenium_traffic_with_fresh_tokens(fake_hub, fake_upstream):
    connection_class = type("HubConnection", (TokenConnection,), {"audience": fake_hub.root})
    connection_class.set_timeout(30)
    conn = connection_class(fake_hub.command_executor, keep_alive=True, ignore_proxy=True)
    caps = {"capabilities": {"alwaysMatch": {"browserName": "firefox"}}}
    try:
        session = conn.execute(Command.NEW_SESSION, caps)
        title = conn.execute(Command.GET_TITLE, {"sessionId": "s1"})
        missing = conn.execute(Command.GET_TITLE, {"sessionId": "gone"})
        conn.execute(Command.QUIT, {"sessionId": "s1"})
    finally:
        conn.close()

    assert session["value"]["sessionId"] == "s1" and title["value"] == "Hello"
    assert missing["status"] == 404
    assert json.loads(missing["value"])["value"]["error"] == "unknown command"

    got = fake_upstream.requests
    assert [(r.method, r.path) for r in got] == [
        ("POST", "/session"), ("GET", "/session/s1/title"), ("GET", "/session/gone/title"),
        ("DELETE", "/session/s1")]
    assert json.loads(got[0].body) == caps
    assert got[0].headers["Content-Type"] == "application/json;charset=UTF-8"
    assert not any("Authorization" in r.headers for r in got)

    seen = fake_hub.requests
    assert [(r.status, r.forwarded) for r in seen] == [(200, True), (200, True), (404, True),
                                                       (200, True)]
    assert [r.upstream_path for r in seen] == [r.path for r in got]
    assert {r.client_port for r in seen} == {seen[0].client_port}  # one kept-alive connection
    assert {r.connection_header for r in seen} == {"keep-alive"}
    assert fake_hub.fresh_token_problems() == []

    # Sending a token twice is allowed by the hub, but the checker must catch it.
    token = seen[0].token
    with local_session() as http:
        again = http.get(fake_hub.command_executor + "/session/s1/title", timeout=10,
                         headers={"Authorization": "Bearer " + token})
    assert again.status_code == 200 and again.json() == {"value": "Hello"}
    [problem] = fake_hub.fresh_token_problems()
    assert "reuses the token of request 0" in problem
    leaked = token in problem  # (a failing assert must not print the token itself)
    assert not leaked


def test_hub_fixture_forwards_to_the_driver_stand_in(hub):
    token = fetch_id_token(Request(), hub.root)
    with local_session() as http:
        answer = http.get(hub.command_executor + "/status", timeout=30,
                          headers={"Authorization": "Bearer " + token})
    assert answer.status_code == 200, answer.text
    assert "ready" in answer.json()["value"]
    hub.assert_fresh_tokens()

    proc = hub.driver.proc
    hub.stop()
    assert proc.poll() is not None
