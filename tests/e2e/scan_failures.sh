# Failures after a verdict never read as success: a threat whose name is as long as a
# file name may be is still quarantined and reported, and comes back whole; on a full
# disk every threat still counts, each failure is told and the walk goes on.
. "$(dirname "$0")/common.inc"

# Long names: 84 CJK characters (252 bytes), then a threat after it in the walk.
long=$(python3 -c 'print("文" * 84, end="")')
mkdir -p "$HOME/dl"
printf '%s' "$EICAR" > "$HOME/dl/$long"
run scan --path "$HOME/dl/$long"
expect_status 0
grep -qx "⚠️ Menace détectée !" "$OUT" || fail "long name: $(cat "$OUT")"
[ ! -e "$HOME/dl/$long" ] || fail "the long-named threat stayed in place"
id=$(names_in "$DATA/quarantine" '\.quarantine$')
[ "${#id}" -le 255 ] || fail "the ID does not fit"
names_in "$DATA/reports" '^report_文' >/dev/null || fail "no report for the long name"
run restore --file "$id"
expect_status 0
[ "$(cat "$HOME/dl/$long")" = "$EICAR" ] || fail "the whole name did not come back"
rm -f "$HOME/dl/$long"

# A full disk under the reports: each threat's report fails, the walk goes on, every
# threat counts, and the reports are not cleared.
[ "$(id -u)" -eq 0 ] || skip "mounting a small tmpfs needs root"
run list  # creates the data directory
mkdir -p "$DATA/reports"
mount -t tmpfs -o size=64k,mode=0700 tmpfs "$DATA/reports" || skip "cannot mount a tmpfs"
trap 'umount "$DATA/reports" 2>/dev/null || true; cleanup' EXIT
dd if=/dev/zero of="$DATA/reports/filler" bs=4k 2>/dev/null || true
mkdir -p "$HOME/tree/a" "$HOME/tree/b"
printf '%s' "$EICAR" > "$HOME/tree/a/one.com"
printf '%s' "$EICAR" > "$HOME/tree/b/two.com"
printf 'clean\n' > "$HOME/tree/b/z.txt"
run scan --path "$HOME/tree"
expect_status 0
[ "$(grep -c '^\[!\] Erreur inattendue pendant l.analyse : ' "$OUT")" -eq 2 ] \
    || fail "each failed report is told: $(cat "$OUT")"
grep -qx "Analyse terminée. 3 fichiers vérifiés." "$OUT" || fail "the walk stopped: $(cat "$OUT")"
grep -qx "⚠️ Des menaces ont été détectées !" "$OUT" || fail "threats not counted: $(cat "$OUT")"
[ -e "$DATA/reports/filler" ] || fail "the reports were cleared"
[ ! -e "$HOME/tree/a/one.com" ] && [ ! -e "$HOME/tree/b/two.com" ] || fail "threats left in place"

printf '%s' "$EICAR" > "$HOME/tree/three.com"
run scan --path "$HOME/tree/three.com"
expect_status 0
grep -qx "⚠️ Menace détectée !" "$OUT" || fail "single file on a full disk: $(cat "$OUT")"
echo "ok"
