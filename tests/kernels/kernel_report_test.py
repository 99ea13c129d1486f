#!/usr/bin/env python3
"""The offline kernel check rejects each fault it exists for, and accepts clean code.

Usage: kernel_report_test.py TOOL
"""

import os
import subprocess
import sys
import tempfile
import unittest

TOOL = None

CLEAN = """
static inline __attribute__((always_inline)) uint twice(uint x) { return 2 * x; }
__kernel void probe(__global uint* out) { out[get_global_id(0)] = twice(get_global_id(0)); }
"""

# A C99 inline function has no external definition; noinline stops the compiler hiding it.
C99_INLINE = """
inline __attribute__((noinline)) uint twice(uint x) { return 2 * x; }
__kernel void probe(__global uint* out) { out[get_global_id(0)] = twice(get_global_id(0)); }
"""

OUT_OF_LINE = """
static __attribute__((noinline)) uint twice(uint x) { return 2 * x; }
__kernel void probe(__global uint* out) { out[get_global_id(0)] = twice(get_global_id(0)); }
"""

# 32 words indexed at run time cannot live in registers.
PRIVATE_ARRAY = """
__kernel void probe(__global uint* out, __global const uint* in) {
  uint table[32];
  for (int i = 0; i < 32; ++i) table[i] = in[i];
  out[get_global_id(0)] = table[in[get_global_id(0)] & 31];
}
"""

COMPILE_ERROR = """
__kernel void probe(__global uint* out) { out[0] = undeclared; }
"""

# (source, target, extra arguments, expected exit status, expected message)
CASES = [
    (CLEAN, "gfx1030", [], 0, None),
    (CLEAN, "gfx906", [], 0, None),
    (CLEAN, "nvptx", ["--no-ptxas"], 0, None),
    (COMPILE_ERROR, "gfx1030", [], 1, "compile error"),
    (C99_INLINE, "nvptx", ["--no-ptxas"], 1, "function 'twice' is called but never defined"),
    (C99_INLINE, "gfx1030", [], 1, "function 'twice' is called but never defined"),
    (OUT_OF_LINE, "gfx1030", [], 1, "out-of-line call to 'twice'"),
    (OUT_OF_LINE, "nvptx", ["--no-ptxas"], 1, "out-of-line call to 'twice'"),
    (PRIVATE_ARRAY, "gfx906", [], 1, "bytes of scratch per work-item (limit 64)"),
    (PRIVATE_ARRAY, "gfx906", ["--max-scratch", "4096"], 0, None),
    (CLEAN, "gfx1030", ["--kernel", "probe", "--kernel", "absent"], 1, "kernel absent missing"),
]


class KernelReportTest(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as workdir:
            for number, (source, target, extra, status, message) in enumerate(CASES):
                with self.subTest(case=number, target=target, expected=message):
                    path = os.path.join(workdir, f"case{number}.cl")
                    with open(path, "w") as f:
                        f.write(source)
                    kernels = [] if "--kernel" in extra else ["--kernel", "probe"]
                    result = subprocess.run(
                        [sys.executable, TOOL, "--check", "--target", target, *kernels, *extra,
                         path], capture_output=True, text=True)
                    self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                    if message:
                        self.assertIn(message, result.stderr)
                    else:
                        self.assertIn("probe", result.stdout)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
