# Stand-in for Live's _Framework package, put on sys.path by the tests and the harness only.
