#!/usr/bin/env bash
# The include-arrow check on small trees: one file per case, the verdict the check must give.
#   include_arrows_test.sh <path of include_arrows.sh>
set -euo pipefail
check="${1:?usage: include_arrows_test.sh <include_arrows.sh>}"
work="$(mktemp -d "${TMPDIR:-/tmp}/include_arrows.XXXXXX")"
trap 'rm -rf "$work"' EXIT

failures=0
# case <verdict: pass|fail> <file> <line>
case_() {
  local want="$1" file="$2" line="$3" got
  rm -rf "$work/tree"
  mkdir -p "$work/tree/$(dirname "$file")"
  printf '%s\n' '#include <string>' "$line" 'int f();' > "$work/tree/$file"
  if "$check" "$work/tree" > "$work/out" 2>&1; then got=pass; else got=fail; fi
  if [ "$got" != "$want" ]; then
    echo "FAILED: $file with '$line': want $want, got $got"
    cat "$work/out"
    failures=$((failures + 1))
  elif [ "$got" = fail ] && ! grep -q "^$file:2:" "$work/out"; then
    echo "FAILED: $file with '$line': the report does not name the file and line"
    cat "$work/out"
    failures=$((failures + 1))
  fi
}

# Product sources.
case_ fail biometrics/face/BiometricsFace.cpp '#include "sim/camera/camera_rig.h"'
case_ fail biometrics/face/hardware/camera_helper.h '#include <device/face_device.h>'
case_ fail coprocessor/nimbra_authenticator_impl.cpp '  #  include "sim/coprocessor/test_support.h"'
case_ fail tools/eval/eval_run.cpp '#include "device/run_with_argv.h"'
case_ fail tools/sensortest/tirsel_test.cc '#include "tests/support/tirsel_test_run.h"'
case_ pass biometrics/face/BiometricsFace.cpp '#include "biometrics/face/auth_engine.h"'
case_ pass tools/provision/provision_run.cpp '#include "coprocessor/firmware_loader.h"'
case_ pass biometrics/face/BiometricsFace.cpp '// Not "#include "sim/camera/camera_rig.h"": a comment.'
# Tests, test support, benchmarks and harnesses stand above all.
case_ pass biometrics/face/hardware/logical_camera_test.cpp '#include "sim/camera/camera_rig.h"'
case_ pass coprocessor/workloads_test_support.h '#include "sim/pelorin_manager/pelorin_manager.h"'
case_ pass biometrics/face/debug/entry_benchmark.cpp '#include "sim/nir_images/nir_images.h"'
# The host platform.
case_ fail platform/src/hidl/transport.cpp '#include "biometrics/face/thread/threadpool.h"'
case_ fail platform/include/host/camera_provider.h '#include "sim/camera/camera_rig.h"'
case_ fail platform/src/nimbra/nimbra_vopel.cpp '#include "coprocessor/INimbraPelorin.h"'
case_ fail platform/src/file.cpp '#include "tools/eval/eval_files.h"'
case_ pass platform/src/hal/keymaster_support_test.cpp '#include "sim/keymaster/fake_keymaster.h"'
case_ pass platform/src/hidl/transport.cpp '#include <hidl/HidlSupport.h>'
# The simulated peers.
case_ fail sim/camera/camera_rig.cpp '#include "device/face_device.h"'
case_ pass sim/candrel/solver.h '#include "biometrics/face/hardware/calibration_types.h"'
case_ pass device/face_device.cpp '#include "sim/camera/camera_rig.h"'

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "all cases passed"
