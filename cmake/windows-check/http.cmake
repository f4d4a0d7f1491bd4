# The local HTTP service for Windows (cpp-httplib over Winsock) and its tests.
