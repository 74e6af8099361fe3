"""A bs4 package whose BeautifulSoup is only a submodule: the import system
cannot store the submodule as an attribute of the package."""
import sys
import types


class _NoSoupAttribute(types.ModuleType):
    def __setattr__(self, name, value):
        if name == "BeautifulSoup":
            return
        super().__setattr__(name, value)


sys.modules[__name__].__class__ = _NoSoupAttribute
