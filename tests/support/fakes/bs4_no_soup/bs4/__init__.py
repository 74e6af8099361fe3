"""A bs4 package that has no BeautifulSoup."""
__version__ = "0.0"
