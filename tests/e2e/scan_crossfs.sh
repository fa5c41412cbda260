# A threat on another file system (/dev/shm is a tmpfs, the data directory is not):
# the quarantine copies it across and deletes the source; restore copies it back.
. "$(dirname "$0")/common.inc"

[ -d /dev/shm ] && [ -w /dev/shm ] || skip "no writable /dev/shm"
[ "$(stat -f -c %T /dev/shm)" != "$(stat -f -c %T "$HOME")" ] || [ "$(stat -c %d /dev/shm)" != "$(stat -c %d "$HOME")" ] || skip "same file system"
victim_dir=$(mktemp -d /dev/shm/korvane-e2e-XXXXXX)
trap 'rm -rf "$victim_dir"; cleanup' EXIT
printf 'prefix %s suffix' "$EICAR" > "$victim_dir/it's a \"test\" -n.bin"
chmod 0640 "$victim_dir/it's a \"test\" -n.bin"
before=$(stat -c %y "$victim_dir/it's a \"test\" -n.bin")

run scan --path "$victim_dir"
expect_status 0
grep -q "^\[!\] Menace détectée localement : EICAR-Standard-AV-Test (Signature détectée dans le contenu)$" "$OUT" || fail "content match: $(cat "$OUT")"
[ ! -e "$victim_dir/it's a \"test\" -n.bin" ] || fail "source not removed"
id=$(names_in "$DATA/quarantine" '\.quarantine$')
[ "$(file_mode "$DATA/quarantine/$id")" = "0" ] || fail "mode in quarantine"

run restore --file "$id"
expect_status 0
[ "$(file_mode "$victim_dir/it's a \"test\" -n.bin")" = "640" ] || fail "mode back"
[ "$(stat -c %y "$victim_dir/it's a \"test\" -n.bin")" = "$before" ] || fail "mtime back"
[ "$(cat "$victim_dir/it's a \"test\" -n.bin")" = "prefix $EICAR suffix" ] || fail "content back"
[ "$(cat "$DATA/quarantine/metadata.json")" = "{}" ] || fail "record not removed"
echo "ok"
