"""The module imports and binds its names in order."""
import firefox

STARTUP = ["__name__", "__doc__", "__package__", "__loader__", "__spec__", "__builtins__", "__file__", "__cached__"]
BOUND = ["time", "os", "b64encode", "copytree", "rmtree", "platform", "google", "webdriver", "FirefoxOptions",
         "FirefoxProfile", "By", "remote_connection", "Keys", "BeautifulSoup", "get_auth_token", "Firefox",
         "LocalFirefox", "GcrFirefox"]


def test_namespace_order():
    assert list(vars(firefox)) == STARTUP + BOUND
