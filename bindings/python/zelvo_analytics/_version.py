"""The package's version: the version of the library it is made for (Version.h)."""
__version__ = "0.3.0"
