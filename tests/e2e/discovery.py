"""Checks that the test methods CMake registered one by one (the arguments) are exactly those
unittest finds in the test_*.py files here, so that no end-to-end test is silently left out."""

import glob
import sys
import unittest


def ids(suite):
    for t in suite:
        if isinstance(t, unittest.TestSuite):
            yield from ids(t)
        else:
            yield t.id()


def main():
    found = set()
    for path in sorted(glob.glob("test_*.py")):
        found.update(ids(unittest.defaultTestLoader.loadTestsFromName(path[:-3])))
    registered = set(sys.argv[1:])
    for missing in sorted(found - registered):
        print("not registered with CTest:", missing)
    for extra in sorted(registered - found):
        print("registered but not a test:", extra)
    print("%d end-to-end tests, %d registered" % (len(found), len(registered)))
    return 0 if found == registered and found else 1


if __name__ == "__main__":
    sys.exit(main())
