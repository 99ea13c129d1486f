#!/usr/bin/env python3
"""The offline kernel check rejects each fault it exists for, and accepts clean code.

Usage: kernel_report_test.py TOOL
"""

import os
import re
import shutil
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

# 200 values, each loaded at an address the one before gives, folded in reverse order with
# a mix no compiler can reorder: all 200 are live at once, far over the register budget.
OVER_BUDGET = """
__kernel void probe(__global uint* out, __global const uint* in) {
  uint x = in[get_global_id(0)];
  uint v[200];
#pragma unroll
  for (int i = 0; i < 200; ++i) {
    x = in[(x + i) & 1023];
    v[i] = x;
  }
  uint h = 0;
#pragma unroll
  for (int i = 199; i >= 0; --i) h = rotate(h ^ v[i], 5u) * 0x9e3779b9u;
  out[get_global_id(0)] = h;
}
"""

# Over budget only in the variant for eight dataset buffers.
OVER_BUDGET_IN_ONE_VARIANT = "#if DATASET_BUFFERS == 8\n" + OVER_BUDGET + "#else\n" + \
    """
__kernel void probe(__global uint* out) { out[get_global_id(0)] = 1; }
""" + "#endif\n"

# Written at indexes known only at run time: stays on the stack even under ptxas.
STACK_ARRAY = """
__kernel void probe(__global uint* out, __global const uint* in) {
  uint table[64];
  for (int i = 0; i < 64; ++i) table[i] = in[i];
  for (int i = 0; i < 64; ++i) table[in[64 + i] & 63] += (uint)i;
  out[get_global_id(0)] = table[in[get_global_id(0)] & 63];
}
"""

# A nonce's first element read through a uint pointer (4-byte alignment promised), and through
# a uint4 pointer; the volatile flag load is not an element's.
ELEMENT_THROUGH_UINT = """
__kernel void searchNonces(__global const uint* dataset, volatile __global const uint* flag,
                           __global uint* out) {
  if (flag[0]) return;
  const uint4 a = vload4(0, dataset + 8 * get_global_id(0));
  const uint4 b = vload4(1, dataset + 8 * get_global_id(0));
  out[get_global_id(0)] = a.x ^ a.y ^ a.z ^ a.w ^ b.x ^ b.y ^ b.z ^ b.w;
}
"""
ELEMENT_THROUGH_UINT4 = ELEMENT_THROUGH_UINT.replace(
    "__global const uint* dataset", "__global const uint4* dataset").replace(
    "vload4(0, dataset + 8 * get_global_id(0))", "dataset[2 * get_global_id(0)]").replace(
    "vload4(1, dataset + 8 * get_global_id(0))", "dataset[2 * get_global_id(0) + 1]")

# An element stored through a uint pointer.
STORE_THROUGH_UINT = """
__kernel void buildDataset(__global uint* dataset) {
  const uint i = get_global_id(0);
  vstore4((uint4)(i, i + 1, i + 2, i + 3), 0, dataset + 8 * i);
  vstore4((uint4)(i + 4, i + 5, i + 6, i + 7), 1, dataset + 8 * i);
}
"""

COMPILE_ERROR = """
__kernel void probe(__global uint* out) { out[0] = undeclared; }
"""

# (source, target, extra arguments, expected exit status, expected message or pattern)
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
    (OVER_BUDGET, "gfx1030", [], 1, re.compile(r"gfx1030: probe \(1 buffer\) uses 2\d\d registers \(budget 128\)")),
    (OVER_BUDGET, "gfx906", [], 1, re.compile(r"gfx906: probe \(1 buffer\) uses 2\d\d registers \(budget 128\)")),
    (OVER_BUDGET_IN_ONE_VARIANT, "gfx1030", ["--buffers", "8"], 1,
     re.compile(r"probe \(8 buffers\) uses 2\d\d registers \(budget 128\)")),
    (OVER_BUDGET_IN_ONE_VARIANT, "gfx1030", ["--buffers", "2"], 0, None),
    (ELEMENT_THROUGH_UINT, "nvptx", ["--no-ptxas", "--kernel", "searchNonces"], 1,
     "nvptx: searchNonces (1 buffer) takes 8 loads per element (at most 2)"),
    (ELEMENT_THROUGH_UINT4, "nvptx", ["--no-ptxas", "--kernel", "searchNonces"], 0,
     "2 loads/element, 66/nonce"),
    (ELEMENT_THROUGH_UINT, "gfx1030", ["--kernel", "searchNonces"], 0,
     "2 loads/element, 66/nonce"),
    (STORE_THROUGH_UINT, "nvptx", ["--no-ptxas", "--kernel", "buildDataset"], 1,
     "nvptx: buildDataset (1 buffer) takes 8 stores per element (at most 2)"),
]

# Under ptxas, where it is installed.
PTXAS_CASES = [
    (CLEAN, "nvptx", [], 0, None),
    (OVER_BUDGET, "nvptx", [], 1, re.compile(r"ptxas sm_86: probe \(1 buffer\) uses \d{3} registers \(budget 128\)")),
    (STACK_ARRAY, "nvptx", [], 1, re.compile(r"ptxas sm_86: probe \(1 buffer\) uses \d+ bytes of stack \(budget 0\)")),
]


class KernelReportTest(unittest.TestCase):
    def test_cases(self):
        self.run_cases(CASES)

    @unittest.skipUnless(shutil.which("ptxas"), "ptxas is not installed")
    def test_ptxas_cases(self):
        self.run_cases(PTXAS_CASES)

    def run_cases(self, cases):
        with tempfile.TemporaryDirectory() as workdir:
            for number, (source, target, extra, status, message) in enumerate(cases):
                with self.subTest(case=number, target=target, expected=message):
                    path = os.path.join(workdir, f"case{number}.cl")
                    with open(path, "w") as f:
                        f.write(source)
                    kernels = [] if "--kernel" in extra else ["--kernel", "probe"]
                    # One layout variant unless the case names its own.
                    variants = [] if "--buffers" in extra else ["--buffers", "1"]
                    result = subprocess.run(
                        [sys.executable, TOOL, "--check", "--target", target, *kernels, *variants, *extra,
                         path], capture_output=True, text=True)
                    self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                    if isinstance(message, re.Pattern):
                        self.assertRegex(result.stderr, message)
                    elif message:
                        # A failure names itself on stderr; a figure is in the table.
                        self.assertIn(message, result.stderr if status else result.stdout)
                    else:
                        self.assertIn("probe", result.stdout)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
