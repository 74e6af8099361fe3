"""GcrFirefox end to end: real Selenium and google-auth, the token service and
hub stand-ins, the driver stand-in and the real Firefox."""
import os
import shutil

import pytest
from selenium.common.exceptions import WebDriverException

import firefox
from pages import png_size
from test_local_browser import entry_line, page_server, selenium_tmp  # noqa: F401  (fixtures)


@pytest.fixture
def hub_session(hub, tmp_path, selenium_tmp):
    profile_dir = tmp_path / "profile"
    profile_dir.mkdir()
    session = firefox.GcrFirefox(str(profile_dir), 800, 600, True, hub.root)
    yield session
    session.driver.quit()
    # A remote driver leaves Selenium's copy of the profile; this removes it and its directory.
    shutil.rmtree(os.path.dirname(session.profile.path))
    assert os.listdir(selenium_tmp) == []


@pytest.mark.browser
def test_remote_session_screenshot(hub, hub_session, page_server, tmp_path):
    url, seen = page_server
    hub_session.driver.get(url)
    assert hub_session.driver.title == "local page"
    shot = tmp_path / "shot.png"
    hub_session.get_screen_shot(str(shot))
    assert png_size(shot.read_bytes())[0] == 800
    assert seen and seen[0].startswith("en-US")

    forwarded = [r for r in hub.requests if r.forwarded]
    assert len(forwarded) >= 5 and all(r.status < 400 for r in hub.requests)
    assert {r.aud for r in forwarded} == {hub.root}  # the root itself, without /wd/hub
    hub.assert_fresh_tokens()  # one new token per request, none reused

    # The bearer values went only into the hub's Authorization headers: no file
    # written on the way (driver log, profile, screenshot) holds one.
    tokens = [r.token.encode() for r in hub.requests if r.token]
    for path in tmp_path.rglob("*"):
        if path.is_file():
            data = path.read_bytes()
            assert not any(t in data for t in tokens), path


@pytest.mark.parametrize("bad_token", [
    lambda service, root: service.mint_id_token(root + "/wd/hub"),
    lambda service, root: service.foreign_token(root),
    lambda service, root: service.expired_token(root),
], ids=["wrong-audience", "foreign-key", "expired"])
def test_hub_refuses_bad_tokens(hub, tmp_path, selenium_tmp, monkeypatch, bad_token):
    monkeypatch.setattr(firefox, "get_auth_token",
                        lambda audience: "Bearer " + bad_token(hub.token_service, audience))
    profile_dir = tmp_path / "profile"
    profile_dir.mkdir()
    obj = firefox.GcrFirefox.__new__(firefox.GcrFirefox)
    with pytest.raises(WebDriverException) as info:
        obj.__init__(str(profile_dir), 800, 600, True, hub.root)
    assert entry_line(info.value, "__init__") == [63]
    assert obj.driver is None
    assert hub.requests and all(r.status == 403 and not r.forwarded for r in hub.requests)
