#!/bin/sh
# Usage: bench/desktop_rest_bench.sh BUILD [BUILD...]   (e.g. a build of the
# commit before a change, then this tree's build/release)
# Memory and CPU of a resting Tessaro, reopen and start-up times, side by side.
# Takes about 10 minutes a build: it waits the real 60 s rest delay four times.
exec /usr/bin/python3 "$(dirname "$0")/desktop_rest_bench.py" "$@"
