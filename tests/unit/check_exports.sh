#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The back end's dynamic symbol table holds exactly the expected names.
set -euo pipefail
lib=$1 expected=$2
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
if ! diff -u <(sort -u "$expected") <(echo "$actual"); then
  echo "exported symbols of $lib differ from $expected (- expected, + actual)" >&2
  exit 1
fi
echo "exports match: $(echo "$actual" | wc -l) symbols"
