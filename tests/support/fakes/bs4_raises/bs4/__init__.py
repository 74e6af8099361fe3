"""A bs4 package whose initialisation fails."""
import sys


raise RuntimeError("bs4 is broken")  # line 5
