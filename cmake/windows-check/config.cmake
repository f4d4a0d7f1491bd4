# The configuration readers for Windows and their tests.
