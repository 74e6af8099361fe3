"""Fixtures for Google sign-in and the hub on Cloud Run, all on 127.0.0.1.

token_service       (session) the `token_service.TokenService`: .url, .token_uri,
                    .certs_url, .requests, .grants(), .issued_id_tokens(), .clear(),
                    .fail_next(), .mint_id_token(), .foreign_token(), .expired_token()
google_credentials  (function) writes the service-account file into a directory of its
                    own (never one a test hands over as a profile, which Selenium copies
                    whole), points GOOGLE_APPLICATION_CREDENTIALS at it and returns the
                    token service, its records cleared; the file goes with the test
hub                 (function) a `hub_service.HubStack`: .root (service URL and token
                    audience), .command_executor (root + /wd/hub), .requests,
                    .assert_fresh_tokens(), .token_service; the geckodriver stand-in
                    behind it starts on the first forwarded request
"""
import os
import shutil

import pytest

from hub_service import HubStack
from token_service import TokenService

# Variables that would send google-auth somewhere else or add lookups of its own.
GOOGLE_ENV = ("GOOGLE_AUTH_TRUST_BOUNDARY_ENABLED", "GOOGLE_CLOUD_PROJECT", "GCLOUD_PROJECT",
              "GOOGLE_CLOUD_QUOTA_PROJECT", "GOOGLE_API_USE_CLIENT_CERTIFICATE",
              "GCE_METADATA_HOST", "GCE_METADATA_IP")


@pytest.fixture(scope="session")
def token_service():
    with TokenService() as service:
        yield service


@pytest.fixture
def google_credentials(token_service, tmp_path_factory, monkeypatch):
    token_service.clear()
    key_dir = tmp_path_factory.mktemp("credentials")
    path = token_service.write_service_account(key_dir / "service-account.json")
    monkeypatch.setenv("GOOGLE_APPLICATION_CREDENTIALS", path)
    for name in GOOGLE_ENV:
        monkeypatch.delenv(name, raising=False)
    # Local traffic never goes through a proxy, whoever makes it.
    local = "127.0.0.1,localhost"
    for name in ("NO_PROXY", "no_proxy"):
        current = os.environ.get(name)
        monkeypatch.setenv(name, local + ("," + current if current else ""))
    yield token_service
    shutil.rmtree(key_dir)


@pytest.fixture
def hub(google_credentials, tmp_path):
    with HubStack(google_credentials, log_path=str(tmp_path / "geckodriver.log")) as stack:
        yield stack
