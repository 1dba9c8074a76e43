#!/bin/sh
# Runs qelvo-wycheproof over every vector file of a folder; schemas not built are skipped.
set -eu
runner=$1
dir=$2
exec "$runner" "$dir"/*.json*
