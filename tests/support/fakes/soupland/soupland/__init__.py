"""A package with a submodule named BeautifulSoup."""
