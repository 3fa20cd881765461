#!/usr/bin/env python3
"""scripts/tracer-crash-only against made-up ctest logs: only a test whose checks all passed and
whose one fault is LeakSanitizer's tracer crashing at exit may be run again."""
import os
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1]

FAILED_TEST = """1/2 Testing: tst_a
1/2 Test: tst_a
Output:
----------------------------------------------------------
********* Start testing of TestA *********
PASS   : TestA::x()
{body}
<end of output>
Test time =   1.00 sec
----------------------------------------------------------
Test Failed.
"tst_a" end time: Dec 18 04:36 UTC
"tst_a" time elapsed: 00:00:01
----------------------------------------------------------

2/2 Testing: tst_ab
2/2 Test: tst_ab
Output:
----------------------------------------------------------
Totals: 3 passed, 0 failed, 0 skipped, 0 blacklisted, 18403ms
********* Finished testing of TestAb *********
Tracer caught signal 11: addr=0x267f8 pc=0x7f0ec8ce80f0 sp=0x7f0ebd232d10
==17023==LeakSanitizer has encountered a fatal error.
<end of output>
Test Failed.
"tst_ab" end time: Dec 18 04:36 UTC
"""

TRACER_ONLY = """Totals: 37 passed, 0 failed, 0 skipped, 0 blacklisted, 18403ms
********* Finished testing of TestA *********
Tracer caught signal 11: addr=0x267f8 pc=0x7f0ec8ce80f0 sp=0x7f0ebd232d10
==17023==LeakSanitizer has encountered a fatal error.
==17023==HINT: For debugging, try setting environment variable LSAN_OPTIONS=verbosity=1:log_threads=1
==17023==HINT: LeakSanitizer does not work under ptrace (strace, gdb, etc)"""

# (case, the failed test's output, whether it may run again)
CASES = [
    ("only the tracer crashed", TRACER_ONLY, True),
    ("a check failed", TRACER_ONLY.replace("37 passed, 0 failed", "36 passed, 1 failed"), False),
    ("a fatal message after the verdict", TRACER_ONLY.replace("*********\n", "*********\nQFATAL : in a destructor\n", 1), False),
    ("a leak report", TRACER_ONLY + "\n==17023==ERROR: LeakSanitizer: detected memory leaks", False),
    ("no verdict (a crash or a time-out)", "Tracer caught signal 11: addr=0x0", False),
    ("a second verdict (a child program's)", "Totals: 1 passed, 0 failed, 0 skipped\n" + TRACER_ONLY, False),
    ("no tracer crash", TRACER_ONLY.split("\nTracer")[0], False),
]


def verdict(body, failed_list="1:tst_a\n", stale=False):
    with tempfile.TemporaryDirectory() as build:
        temporary = os.path.join(build, "Testing", "Temporary")
        os.makedirs(temporary)
        log = os.path.join(temporary, "LastTest.log")
        failed = os.path.join(temporary, "LastTestsFailed.log")
        with open(log, "w") as f:
            f.write(FAILED_TEST.replace("{body}", body))
        with open(failed, "w") as f:
            f.write(failed_list)
        if stale:
            os.utime(failed, (1, 1))
        return subprocess.run([SCRIPT, build], capture_output=True).returncode == 0


wrong = [case for case, body, again in CASES if verdict(body) != again]
if verdict(TRACER_ONLY, stale=True):
    wrong.append("a list of failures older than the log")
if verdict(TRACER_ONLY, failed_list="1:tst_a\n2:tst_x\n"):
    wrong.append("a failed test with no output in the log")
if wrong:
    sys.exit("tracer-crash-only decided wrongly for: " + "; ".join(wrong))
print(f"tracer-crash-only: {len(CASES) + 2} cases decided as expected")
