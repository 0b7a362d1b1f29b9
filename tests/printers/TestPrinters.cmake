# Where the virtual printers of scripts/test-printers run for this build tree, and the environment of the
# tests that use them (the "cups_printers" fixture). The directory is short, because unix socket paths
# are limited, and unique to the build tree.
string(MD5 _velm_build_hash "${PROJECT_BINARY_DIR}")
string(SUBSTRING "${_velm_build_hash}" 0 10 _velm_build_hash)
set(VELM_TEST_PRINTERS_DIR "/tmp/velm-tp-${_velm_build_hash}")
set(VELM_TEST_PRINTERS_ENV
    "CUPS_SERVER=${VELM_TEST_PRINTERS_DIR}/cups.sock"
    "VELM_TEST_PRINTERS_DIR=${VELM_TEST_PRINTERS_DIR}"
    # No client configuration or lpoptions of the machine may choose another server or default printer.
    "CUPS_SERVERROOT=${VELM_TEST_PRINTERS_DIR}/client")
