#!/usr/bin/env bash
# The device's update key as a build meets it: configuring with the test key (or a copy of it) warns, a key of
# one's own is taken without a word, a private key or a file that is no public key stops the build; the packer
# puts the key it is given into the image in place of the staged test key, and the built images carry theirs.
#   update_key_test.sh SOURCE_DIR SIM_IMAGE CRAMFS_IMAGE DEVICE_KEY
set -uo pipefail
source_dir=$1
sim_image=$2
cramfs_image=$3
device_key=$4
. "$(dirname "${BASH_SOURCE[0]}")/checks.sh"

test_key=$source_dir/romfs/keys/update-test.pem
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$dir/own.key" 2>/dev/null
openssl pkey -in "$dir/own.key" -pubout -out "$dir/own.pem"
cp "$test_key" "$dir/copy-of-test.pem"
echo "not a key" >"$dir/text.pem"

# name, key file, exit status, whether it warns, a word the failure names (CMake wraps its messages' lines)
while IFS='|' read -r name key status warns word; do
  out=$(cmake -DKEY="$key" -DTEST_KEY="$test_key" -P "$source_dir/romfs/update-key.cmake" 2>&1)
  check "$name: exit status" "$status" $(($? != 0))
  check "$name: warns" "$warns" "$(grep -q 'TEST update key' <<<"$out" && echo yes || echo no)"
  [ -z "$word" ] || check "$name: says why" yes "$(grep -q "$word" <<<"$out" && echo yes || echo no)"
done <<EOF
the test key|$test_key|0|yes|
a copy of the test key|$dir/copy-of-test.pem|0|yes|
a key of one's own|$dir/own.pem|0|no|
the test key's private half|$source_dir/tests/keys/update-test.key|1|no|private
a text|$dir/text.pem|1|no|PEM
a missing file|$dir/missing.pem|1|no|exist
EOF

mkdir -p "$dir/stage/keys"
cp "$test_key" "$dir/stage/keys/update.pem"
echo staged >"$dir/stage/which"
"$source_dir/tools/make-romfs-image" squashfs "$dir/stage" "$dir/keyed.img" "$dir/own.pem"
check "given key: packed" "$(cat "$dir/own.pem")" "$(unsquashfs -cat "$dir/keyed.img" keys/update.pem 2>&1)"
check "given key: the rest as staged" staged "$(unsquashfs -cat "$dir/keyed.img" which 2>&1)"
check "given key: the stage untouched" "$(cat "$test_key")" "$(cat "$dir/stage/keys/update.pem")"
"$source_dir/tools/make-romfs-image" squashfs "$dir/stage" "$dir/plain.img"
check "no key: the staged one" "$(cat "$test_key")" "$(unsquashfs -cat "$dir/plain.img" keys/update.pem 2>&1)"
check "the packer leaves nothing beside the images" "keyed.img own.key own.pem plain.img" \
  "$(cd "$dir" && ls -d keyed* own* plain* | tr '\n' ' ' | sed 's/ $//')"

case $sim_image in
  *.romfs)
    if unsquashfs -s "$sim_image" >/dev/null 2>&1; then
      check "simulation image: the test key" "$(cat "$test_key")" "$(unsquashfs -cat "$sim_image" keys/update.pem 2>&1)"
    fi
    ;;
esac
if [ -n "$cramfs_image" ] && [ -f "$cramfs_image" ]; then
  fsck.cramfs --extract="$dir/device" "$cramfs_image" >/dev/null 2>&1
  check "device image: its key" "$(cat "$device_key")" "$(cat "$dir/device/keys/update.pem" 2>&1)"
fi

[ $failures -eq 0 ] && echo "update key: all checks passed"
exit $((failures > 0))
