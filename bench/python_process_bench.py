"""Peak memory of CZipLibMemToMem.Process called from Python on a 500 MiB array (random bytes, which do not
compress, and zeros), each in a process of its own. Prints the peak resident size of the process against
the array's size: the array itself counts once, so 2.0 means one more array's worth.

    python3 bench/python_process_bench.py BUILD_DIR [MiB]
"""

import os
import pathlib
import subprocess
import sys

CHILD = r"""
import os, sys
import swmail
size = int(sys.argv[1]) << 20
data = os.urandom(size) if sys.argv[2] == "random" else b"\0" * size  # written, so resident
zip = swmail.Dispatch("{62F5E114-FCAC-43B3-87EA-8D4EADBF459E}")
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")  # the peak from here on
ok, packed = zip.Process(data)
assert ok
with open("/proc/self/status") as status:
    peak = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) << 10
print(peak, len(packed))
"""


def main():
    build = pathlib.Path(sys.argv[1]).resolve()
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 500
    env = dict(os.environ, SWMAIL_LIBRARY=str(build / "src" / "libswmail.so.1"),
               PYTHONPATH=str(pathlib.Path(__file__).resolve().parent.parent / "python"))
    for kind in ("random", "zeros"):
        out = subprocess.run([sys.executable, "-c", CHILD, str(mib), kind], env=env, check=True,
                             capture_output=True, text=True).stdout.split()
        peak, packed = int(out[0]), int(out[1])
        print(f"python Process {mib} MiB of {kind}: peak {peak >> 20} MiB, compressed to {packed >> 20} MiB")
        print(f"ratio python Process {mib} MiB {kind} peak/input: {peak / (mib << 20):.2f} (target <= 2.2)")


if __name__ == "__main__":
    main()
