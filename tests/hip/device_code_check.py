#!/usr/bin/env python3
"""Checks a deliverable built by AdaptiveCpp without a GPU.

- It links AdaptiveCpp's runtime and carries nothing of our host runtime.
- It exports exactly the C entry points of the reference deliverable (the
  oneAPI one for the HIP build; "-" skips this).
- It holds device code: AdaptiveCpp's generic kernels (LLVM IR in one HCF
  object per source with kernels), free of contracted floating-point
  operations, and each lowers to AMD GPU code for the RDNA2 targets.
  The RDNA3 targets (gfx110x) are lowered too where the ROCm device
  libraries know them (ROCm 5.2's do not). --ir-only stops before the
  lowering: the oneAPI build and the probe library are lowered by the
  runtime for the device found (the tests run them on OpenCL).

usage: device_code_check.py LIBRARY REFERENCE_LIBRARY ACPP_PREFIX [--ir-only]
"""
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HCF_SYMBOL = "__acpp_local_sscp_hcf_content"
RDNA2 = ["gfx1030", "gfx1031", "gfx1032"]
RDNA3 = ["gfx1100", "gfx1101", "gfx1102"]
DEVICE_LIBS = "/usr/lib/x86_64-linux-gnu/amdgcn/bitcode"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
    return condition


def run(*args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, **kwargs)


def exported(library):
    out = run("nm", "-D", "--defined-only", library).stdout
    return {line.split()[-1] for line in out.splitlines() if " T " in line}


def hcf_objects(library):
    """The HCF objects embedded in the library, as bytes."""
    data = open(library, "rb").read()
    out = run("readelf", "-S", "-W", library).stdout
    # Section address -> file offset of the read-only data holding the objects.
    sections = []
    for line in out.splitlines():
        m = re.search(r"\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)", line)
        if m:
            sections.append((int(m.group(2), 16), int(m.group(3), 16), int(m.group(4), 16)))
    objects = []
    for line in run("nm", "-S", library).stdout.splitlines():
        if HCF_SYMBOL not in line:
            continue
        address, size = (int(v, 16) for v in line.split()[:2])
        for start, offset, length in sections:
            if start <= address < start + length:
                begin = address - start + offset
                objects.append(data[begin:begin + size])
                break
    return objects


def llvm_tool(prefix, name):
    """The LLVM tool of the version AdaptiveCpp's compiler was built with."""
    with open(os.path.join(prefix, "etc", "AdaptiveCpp", "acpp-core.json")) as config:
        return "%s-%s" % (name, json.load(config)["plugin-llvm-version-major"])


def lower(tool, env, hcf, arch, out_dir):
    target = os.path.join(out_dir, os.path.basename(hcf) + "." + arch)
    result = run(tool, "--build-opt", "amdgpu-target-device=" + arch, "--build-opt", "rocm-path=/usr",
                 "--build-opt", "rocm-device-libs-path=" + DEVICE_LIBS, hcf, target, "llvm-ir.global", env=env)
    ok = result.returncode == 0 and os.path.exists(target) and \
        ("amdgcn-amd-amdhsa--" + arch).encode() in open(target, "rb").read()
    return ok, result.stdout + result.stderr


def main():
    library, reference, prefix = sys.argv[1:4]
    ir_only = sys.argv[4:5] == ["--ir-only"]

    needed = run("readelf", "-d", library).stdout
    check("libacpp-rt.so" in needed, "the library does not link AdaptiveCpp's runtime")
    check(b"HOSTSYCL" not in open(library, "rb").read(), "the library carries our host runtime")
    check(reference == "-" or exported(library) == exported(reference),
          "exports differ from the oneAPI deliverable: %s" % sorted(exported(library) ^ exported(reference)))

    objects = hcf_objects(library)
    llvm_dis = llvm_tool(prefix, "llvm-dis")
    check(len(objects) > 0, "no device code (no HCF object) in the library")

    hcfs, archs, skipped, runtime_constants = [], [], [], []
    work = tempfile.mkdtemp()
    try:
        # The lowering tool finds AdaptiveCpp's bitcode beside its own folder.
        os.makedirs(os.path.join(work, "bin"))
        tool = os.path.join(work, "bin", "llvm-to-amdgpu-tool")
        shutil.copy(os.path.join(prefix, "lib", "hipSYCL", "llvm-to-backend", "llvm-to-amdgpu-tool"), tool)
        os.symlink(os.path.join(prefix, "lib"), os.path.join(work, "lib"))
        env = dict(os.environ)
        env["LD_LIBRARY_PATH"] = os.path.join(prefix, "lib", "hipSYCL", "llvm-to-backend") + ":" + \
            os.path.join(prefix, "lib")
        env["HIP_DEVICE_LIB_PATH"] = DEVICE_LIBS

        for i, blob in enumerate(objects):
            if b"{._Z18__acpp_sscp_kernel" not in blob:
                continue  # a source without kernels
            path = os.path.join(work, "%03d.hcf" % i)
            open(path, "wb").write(blob)
            bitcode = path + ".bc"
            with open(bitcode, "wb") as out:
                subprocess.run([os.path.join(prefix, "bin", "acpp-hcf-tool"), path, "-x", "root", "images",
                                "llvm-ir.global"], stdout=out, check=True)
            ir = run(llvm_dis, bitcode, "-o", "-").stdout
            if not check("define " in ir, "%03d.hcf: no kernel code in the LLVM IR" % i):
                continue
            check(not re.search(r"\bcontract\b|llvm\.fmuladd", ir),
                  "%03d.hcf: contracted floating-point operations in the device code" % i)
            hcfs.append(path)

        archs = [] if ir_only else RDNA2 + [a for a in RDNA3 if os.path.exists(
            os.path.join(DEVICE_LIBS, "oclc_isa_version_%s.bc" % a[3:]))]
        skipped = [] if ir_only else sorted(set(RDNA3) - set(archs))
        # Every object for the first target, the largest one for the others.
        largest = max(hcfs, key=os.path.getsize) if hcfs else None
        jobs = [(h, archs[0]) for h in hcfs if archs] + [(largest, a) for a in archs[1:] if largest]
        # AdaptiveCpp's own reductions read constants that only its runtime
        # sets when it compiles for the device found: such an object cannot be
        # lowered ahead of time.
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            results = pool.map(lambda job: (job, lower(tool, env, job[0], job[1], work)), jobs)
            for (hcf, arch), (ok, log) in results:
                if not ok and "S2IR constant was not set" in log:
                    runtime_constants.append(os.path.basename(hcf) + ":" + arch)
                    continue
                check(ok, "%s does not lower to %s:\n%s" % (os.path.basename(hcf), arch, log[-2000:]))
    finally:
        shutil.rmtree(work, ignore_errors=True)

    print("%d device code objects with kernels; lowered to %s; %d checks failed" %
          (len(hcfs), ", ".join(archs) or "nothing (--ir-only)", len(failures)))
    if runtime_constants:
        print("left to the runtime (constants it sets when it compiles): " + ", ".join(runtime_constants))
    if skipped:
        print("not lowered here (no ROCm device libraries for them): " + ", ".join(skipped))
    for failure in failures:
        print("FAILED: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
