// The source of the library that builds the test binaries' precompiled
// header (tests/CMakeLists.txt); it has no code of its own.
